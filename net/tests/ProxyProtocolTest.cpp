// The PROXY v2 header on the accept path: taken from a listed balancer, ordinary input from
// anyone else, and a connection closed (and reported) when a listed balancer sends a header
// that is missing, malformed or not for us.
#include "net/ProxyProtocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "net/TcpServer.h"
#include "tests/support/ConnectedPair.h"

using net::Bytes;
using net::Context;
using net::TcpServer;
using testsupport::LoopbackClient;
using testsupport::WaitFor;

namespace {

const Bytes kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// A header: version and command byte, family and transport byte, then the body.
Bytes Header(std::uint8_t versionCommand, std::uint8_t familyTransport, const Bytes& body,
             int lengthDelta = 0) {
    Bytes h = kSignature;
    h.push_back(versionCommand);
    h.push_back(familyTransport);
    // The delta makes the declared length differ from the body really sent: a 12-byte body with
    // delta 8 declares 20, so the receiver waits for 8 bytes that never come.
    const auto length = std::uint16_t(int(body.size()) + lengthDelta);
    // High byte first, as the protocol wants it: 612 goes out as 0x02, 0x64.
    h.push_back(std::uint8_t(length >> 8));
    h.push_back(std::uint8_t(length & 0xFF));
    h.insert(h.end(), body.begin(), body.end());
    return h;
}

// 10.1.2.3:4567 -> 192.168.0.1:8800
const Bytes kInet4Body = {10, 1, 2, 3, 192, 168, 0, 1, 0x11, 0xD7, 0x22, 0x60};

// The 36 bytes are two 16-byte addresses and two 2-byte ports. The source address starts at 0 and
// its port at 32; the destination stays all zero, since the tests check only the source.
Bytes Inet6Body() {
    Bytes b(36, 0);
    b[0] = 0x20;
    b[1] = 0x01;
    b[2] = 0x0d;
    b[3] = 0xb8;
    b[15] = 0x07;  // 2001:db8::7
    b[32] = 0x04;
    b[33] = 0xD2;  // port 1234
    return b;
}

// A server whose connections record their peer and the first bytes they read.
struct Recorder {
    TcpServer server;
    std::mutex mutex;  // guards the vectors below
    std::vector<std::string> peers;
    std::vector<Bytes> firstBytes;
    std::vector<std::string> reports;
    std::atomic<int> connects{0};

    // The sources and handlers are set before SetActive, so even the first connection finds them
    // in place.
    explicit Recorder(std::vector<std::string> sources) {
        server.SetProxySources(std::move(sources));
        server.OnConnect = [this](Context& c) {
            std::lock_guard l(mutex);
            peers.push_back(c.PeerIP() + ":" + std::to_string(c.PeerPort()));
            ++connects;
        };
        // Records at most one entry per connection: it reads four bytes, then disconnects so that
        // the handler does not run again. A failed read records nothing, and a test waiting for
        // firstBytes then fails at its wait.
        server.OnExecute = [this](Context& c) {
            Bytes b;
            c.IO().SetReadTimeout(2000);
            try {
                c.IO().ReadBytes(b, 4, false);
                std::lock_guard l(mutex);
                firstBytes.push_back(b);
            } catch (const std::exception&) {
            }
            c.Disconnect();
        };
        server.OnListenerError = [this](const std::string& text) {
            std::lock_guard l(mutex);
            reports.push_back(text);
        };
        // With no default port set, port 0 lets the system pick a free one; Port() tells which.
        server.Bindings().push_back({"127.0.0.1", 0});
        server.SetActive(true);
    }
    std::uint16_t Port() { return server.BoundPorts().at(0); }
};

// As long as the read in OnExecute, so one read compares against all of it, and any header byte
// left over would shift it.
const Bytes kPayload = {'P', 'R', 'x', 'y'};

}  // namespace

TEST(ProxyProtocol, ListedBalancerGivesTheTerminalsAddress) {
    struct Case {
        const char* name;
        Bytes header;
        std::string peer;  // empty: the socket's own peer stays
    };
    const Case cases[] = {
        {"inet4 proxy", Header(0x21, 0x11, kInet4Body), "10.1.2.3:4567"},
        {"inet6 proxy", Header(0x21, 0x21, Inet6Body()), "2001:db8::7:1234"},
        {"with a TLV after the addresses",
         Header(0x21, 0x11,
                [] {
                    Bytes b = kInet4Body;
                    // Type 4, length 0x0001, one value byte: the body grows to 16 bytes and Header
                    // declares 16, so the reader must skip what follows the addresses.
                    b.insert(b.end(), {0x04, 0x00, 0x01, 0x00});  // PP2_TYPE_NOOP
                    return b;
                }()),
         "10.1.2.3:4567"},
        {"local (the balancer's health check)", Header(0x20, 0x00, {}), ""},
        {"unspecified family", Header(0x21, 0x00, {}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r({"127.0.0.1"});
        LoopbackClient client(r.Port());
        // Header and payload go out in one send, so payload bytes may arrive together with the
        // header and must stay readable.
        Bytes bytes = c.header;
        bytes.insert(bytes.end(), kPayload.begin(), kPayload.end());
        client.Send(bytes);
        // Waiting for firstBytes is enough for both checks, because OnConnect has stored the peer
        // before OnExecute reads.
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard l(r.mutex);
            return !r.firstBytes.empty();
        }));
        std::lock_guard l(r.mutex);
        ASSERT_EQ(r.peers.size(), 1u);
        const std::string own = "127.0.0.1:" + std::to_string(client.LocalPort());
        EXPECT_EQ(r.peers[0], c.peer.empty() ? own : c.peer);
        // The header is gone; the terminal's own bytes come first.
        EXPECT_EQ(r.firstBytes[0], kPayload);
        EXPECT_TRUE(r.reports.empty());
    }
}

TEST(ProxyProtocol, UnlistedAddressSendsOrdinaryInput) {
    // Without the setting, and with another balancer listed, the header is the terminal's.
    for (const std::vector<std::string>& sources :
         {std::vector<std::string>{}, std::vector<std::string>{"127.0.0.2"}}) {
        Recorder r(sources);
        LoopbackClient client(r.Port());
        client.Send(Header(0x21, 0x11, kInet4Body));
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard l(r.mutex);
            return !r.firstBytes.empty();
        }));
        std::lock_guard l(r.mutex);
        EXPECT_EQ(r.peers.at(0), "127.0.0.1:" + std::to_string(client.LocalPort()));
        // The four-byte read gets the start of the signature, 0D 0A 0D 0A, which shows that
        // nothing was taken off the input.
        EXPECT_EQ(r.firstBytes[0], Bytes(kSignature.begin(), kSignature.begin() + 4));
    }
}

TEST(ProxyProtocol, ListedBalancerWithoutAProperHeaderIsClosedAndReported) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* report;
    };
    // Each header breaks one rule. In the two bytes after the signature the high and low halves
    // count separately: 0x31 is version 3 with command 1, 0x22 version 2 with command 2, 0x12
    // family 1 with transport 2. "Cut short" declares the 6 bytes it sends, too few for IPv4's 12,
    // while "beyond the limit" declares 612.
    const Case cases[] = {
        {"a terminal's frame instead", Bytes(20, 0x41), "no PROXY v2 signature"},
        {"version 1 text header",
         [] {
             const std::string v1 = "PROXY TCP4 10.1.2.3 10.0.0.1 4567 8800\r\n";
             return Bytes(v1.begin(), v1.end());
         }(),
         "no PROXY v2 signature"},
        {"version 3", Header(0x31, 0x11, kInet4Body), "PROXY version 3 is not 2"},
        {"unknown command", Header(0x22, 0x11, kInet4Body), "PROXY command 2"},
        {"datagram transport", Header(0x21, 0x12, kInet4Body), "PROXY transport is not a stream"},
        {"unix family", Header(0x21, 0x31, Bytes(216, 0)), "PROXY address family 3"},
        {"addresses cut short", Header(0x21, 0x11, Bytes(6, 0)), "PROXY IPv4 addresses cut short"},
        {"length beyond the limit", Header(0x21, 0x11, kInet4Body, 600), "is too long"},
        {"closed inside the header", Header(0x21, 0x11, kInet4Body, 8), "closed inside the header"},
        {"silent", {}, "no header from"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r({"127.0.0.1"});
        LoopbackClient client(r.Port());
        if (!c.bytes.empty()) client.Send(c.bytes);
        // Matched by the text of the case's name, so renaming that case means changing this line
        // too. The silent case instead runs into kProxyHeaderTimeoutMs (3000), which the 5000 ms
        // wait below must exceed.
        const bool cut = std::string(c.name) == "closed inside the header";
        // The header's last bytes never come: the terminal goes, and the read ends.
        if (cut)
            client.Close();
        else
            EXPECT_TRUE(client.WaitClosed(5000));
        // The report comes from the connection's own thread, so it is waited for separately from
        // the close.
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard l(r.mutex);
            return !r.reports.empty();
        }));
        std::lock_guard l(r.mutex);
        EXPECT_EQ(r.connects.load(), 0) << "the server's handlers never see it";
        // Only a part of the text is matched, because the report carries more than the reason.
        EXPECT_NE(r.reports[0].find(c.report), std::string::npos) << r.reports[0];
        EXPECT_NE(r.reports[0].find("connection closed"), std::string::npos) << r.reports[0];
    }
}

TEST(ProxyProtocol, SourcesSettingIsAListOfAddresses) {
    EXPECT_EQ(net::ParseProxySources(""), std::vector<std::string>{});
    EXPECT_EQ(net::ParseProxySources("127.0.0.1, 10.0.0.5  10.0.0.6"),
              (std::vector<std::string>{"127.0.0.1", "10.0.0.5", "10.0.0.6"}));
    // One entry that is not an address fails the whole list, even after a good one; a host name is
    // not looked up.
    EXPECT_THROW(net::ParseProxySources("127.0.0.1,haproxy"), std::invalid_argument);
}
