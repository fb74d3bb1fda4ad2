#pragma once
// Whether a block of this process's memory was offered to the kernel for
// transparent huge pages (madvise(MADV_HUGEPAGE)), read from /proc/self/smaps.

#include <string>

namespace norvik::testing {

// The VmFlags line of the mapping of this process that holds `address`
// (empty when none does). A mapping offered huge pages shows " hg".
std::string vm_flags_at(const void* address);

// The first 2 MiB-aligned address at or after `p`: the first address a large
// block can have huge pages from.
const void* first_huge_page(const void* p);

// Whether this kernel has transparent huge pages at all.
bool kernel_has_huge_pages();

}  // namespace norvik::testing
