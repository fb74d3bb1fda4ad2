#pragma once
// AnyStream: a byte stream (plain TCP, or TLS over it) behind one type, for
// the project's Beast translation units. Beast's HTTP and WebSocket
// operations are large templates over their stream type; run over
// AnyStream, each is compiled once, and what differs between plain and TLS
// is only the stream's own read_some, write_some and teardown, compiled in
// the source that makes that stream (StreamOf<Stream>). Users: the
// WebSocket client (websocket_beast.cpp, websocket_plain.cpp,
// websocket_tls.cpp) and the simulator's server. Header only; never part of
// a public header.
//
// Costs per read or write: one virtual call, and the handler moved into an
// any_completion_handler (allocated through the handler's allocator, else
// Asio's recycling allocator). The handler's cancellation slot is carried
// through; its completion runs on the stream's executor, which is the
// caller's too wherever this is used (one loop thread per stream; Asio
// 1.81's type-erased executor cannot take a blocking.never post).

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace norvik::core::detail {

// The first non-empty buffers of a buffer sequence, at most kMax of them: a
// read_some or write_some may transfer less than the whole sequence, so a
// prefix is a faithful stand-in (Asio's own sockets take at most 64).
template <class Buffer>
class BufferList {
public:
    static constexpr std::size_t kMax = 16;

    template <class Sequence>
    explicit BufferList(const Sequence& buffers) {
        const auto end = boost::asio::buffer_sequence_end(buffers);
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && count_ < kMax; ++it) {
            Buffer buffer(*it);
            if (buffer.size() != 0) items_[count_++] = buffer;
        }
    }

    const Buffer* begin() const noexcept { return items_.data(); }
    const Buffer* end() const noexcept { return items_.data() + count_; }

private:
    std::array<Buffer, kMax> items_{};
    std::size_t count_ = 0;
};

using MutableBuffers = BufferList<boost::asio::mutable_buffer>;
using ConstBuffers = BufferList<boost::asio::const_buffer>;

// The operations of one stream.
class ByteStream {
public:
    using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    using TeardownHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    virtual ~ByteStream() = default;
    virtual boost::asio::any_io_executor get_executor() noexcept = 0;
    virtual void read_some(MutableBuffers buffers, IoHandler handler) = 0;
    virtual void write_some(ConstBuffers buffers, IoHandler handler) = 0;
    // A WebSocket's end of the connection once the close frames are
    // exchanged: the TLS shutdown (TLS only), then the TCP shutdown.
    virtual void teardown(boost::beast::role_type role, TeardownHandler handler) = 0;
    // Closes the socket under every layer (pending operations fail).
    virtual void close() noexcept = 0;
};

// ByteStream over a stream of Beast's or Asio's (`Stream` may be a
// reference type, for a stream owned elsewhere).
template <class Stream>
class StreamOf final : public ByteStream {
public:
    // `keep` holds what the stream refers to (its TCP stream, its TLS
    // context); `args` construct the stream.
    template <class... Args>
    explicit StreamOf(std::shared_ptr<void> keep, Args&&... args)
        : keep_(std::move(keep)), stream_(std::forward<Args>(args)...) {}

    Stream& stream() noexcept { return stream_; }

    boost::asio::any_io_executor get_executor() noexcept override { return stream_.get_executor(); }

    void read_some(MutableBuffers buffers, IoHandler handler) override {
        stream_.async_read_some(buffers, on_executor(std::move(handler)));
    }

    void write_some(ConstBuffers buffers, IoHandler handler) override {
        stream_.async_write_some(buffers, on_executor(std::move(handler)));
    }

    void teardown(boost::beast::role_type role, TeardownHandler handler) override {
        using boost::beast::websocket::async_teardown;
        async_teardown(role, stream_, on_executor(std::move(handler)));
    }

    void close() noexcept override { boost::beast::close_socket(boost::beast::get_lowest_layer(stream_)); }

private:
    template <class Handler>
    auto on_executor(Handler handler) {
        return boost::asio::bind_executor(stream_.get_executor(), std::move(handler));
    }

    std::shared_ptr<void> keep_;  // before stream_: outlives it
    Stream stream_;
};

// The stream Beast's algorithms run on (an AsyncStream; a WebSocket's
// teardown and a socket close go to the ByteStream too).
class AnyStream {
public:
    using executor_type = boost::asio::any_io_executor;

    explicit AnyStream(std::unique_ptr<ByteStream> stream) noexcept : stream_(std::move(stream)) {}

    executor_type get_executor() const noexcept { return stream_->get_executor(); }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [](ByteStream::IoHandler handler, ByteStream* stream, MutableBuffers list) {
                stream->read_some(list, std::move(handler));
            },
            token, stream_.get(), MutableBuffers(buffers));
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [](ByteStream::IoHandler handler, ByteStream* stream, ConstBuffers list) {
                stream->write_some(list, std::move(handler));
            },
            token, stream_.get(), ConstBuffers(buffers));
    }

    friend void beast_close_socket(AnyStream& stream) noexcept { stream.stream_->close(); }

    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, AnyStream& stream, Handler&& handler) {
        stream.stream_->teardown(role, ByteStream::TeardownHandler(std::forward<Handler>(handler)));
    }

private:
    std::unique_ptr<ByteStream> stream_;
};

}  // namespace norvik::core::detail
