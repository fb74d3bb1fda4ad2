// A shared library without the plugin entry point.
extern "C" __attribute__((visibility("default"))) int norvik_unrelated_function() { return 7; }
