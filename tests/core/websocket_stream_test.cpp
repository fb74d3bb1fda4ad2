// AnyStream over a real loopback TCP connection: long and gappy buffer
// sequences (more buffers than one read or write passes on) arrive whole and
// in order both ways, and Beast's socket close reaches the stream under it.
#include "norvik/core/websocket_stream.hpp"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <gtest/gtest.h>

namespace norvik::core::detail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Error = boost::system::error_code;

// A connected pair: `stream` (an AnyStream over a plain socket) and the raw
// socket at the other end.
class AnyStreamTest : public ::testing::Test {
protected:
    asio::io_context io;
    tcp::socket peer{io};
    std::unique_ptr<AnyStream> stream;

    void SetUp() override {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto plain = std::make_unique<StreamOf<tcp::socket>>(nullptr, io.get_executor());
        plain->stream().connect(acceptor.local_endpoint());
        acceptor.accept(peer);
        stream = std::make_unique<AnyStream>(std::move(plain));
    }

    // Pieces of 1-12 bytes with an empty one every third, `n` in all.
    static std::vector<std::string> pieces(int n) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) out.push_back(i % 3 == 0 ? std::string() : "p" + std::to_string(i * 7919 % 100000));
        return out;
    }
};

TEST_F(AnyStreamTest, AWriteOfMoreBuffersThanOneSendTakesArrivesWholeAndInOrder) {
    for (const int n : {1, 16, 17, 40, 100}) {
        const std::vector<std::string> parts = pieces(n);
        std::vector<asio::const_buffer> buffers;
        std::string expected;
        for (const std::string& part : parts) {
            buffers.push_back(asio::buffer(part));
            expected += part;
        }
        Error write_error = asio::error::would_block;
        std::size_t written = 0;
        asio::async_write(*stream, buffers, [&](Error ec, std::size_t bytes) {
            write_error = ec;
            written = bytes;
        });
        std::string received(expected.size(), '?');
        Error read_error = asio::error::would_block;
        asio::async_read(peer, asio::buffer(received), [&](Error ec, std::size_t) { read_error = ec; });
        io.restart();
        io.run();
        EXPECT_FALSE(write_error) << n << " buffers: " << write_error.message();
        EXPECT_FALSE(read_error) << n << " buffers: " << read_error.message();
        EXPECT_EQ(written, expected.size()) << n << " buffers";
        EXPECT_EQ(received, expected) << n << " buffers";
    }
}

TEST_F(AnyStreamTest, AReadIntoManySmallBuffersFillsThemInOrder) {
    const std::string sent = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!?";  // 64 bytes
    asio::write(peer, asio::buffer(sent));
    // 40 buffers of 2 bytes with an empty one between each: 80 bytes of room.
    std::vector<std::string> slots(80, std::string(2, '.'));
    std::vector<asio::mutable_buffer> buffers;
    for (std::size_t i = 0; i < slots.size(); ++i) buffers.push_back(asio::buffer(slots[i].data(), i % 2 == 0 ? 2 : 0));
    Error read_error = asio::error::would_block;
    std::size_t read = 0;
    asio::async_read(*stream, buffers, asio::transfer_exactly(sent.size()), [&](Error ec, std::size_t bytes) {
        read_error = ec;
        read = bytes;
    });
    io.run();
    ASSERT_FALSE(read_error) << read_error.message();
    EXPECT_EQ(read, sent.size());
    std::string gathered;
    for (std::size_t i = 0; i < slots.size(); i += 2) gathered += slots[i];
    EXPECT_EQ(gathered.substr(0, sent.size()), sent);
    EXPECT_EQ(gathered.substr(sent.size()), std::string(gathered.size() - sent.size(), '.'));
}

TEST_F(AnyStreamTest, BeastsSocketCloseEndsAPendingReadOfTheStreamUnderIt) {
    char byte = 0;
    Error read_error;
    bool done = false;
    stream->async_read_some(asio::buffer(&byte, 1), [&](Error ec, std::size_t) {
        read_error = ec;
        done = true;
    });
    io.poll();
    ASSERT_FALSE(done);
    // What Beast's WebSocket does when its own time-out fires.
    boost::beast::close_socket(*stream);
    io.run();
    ASSERT_TRUE(done);
    EXPECT_EQ(read_error, asio::error::operation_aborted) << read_error.message();
}

}  // namespace
}  // namespace norvik::core::detail
