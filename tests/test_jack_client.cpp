// The library's JACK client: the name the server gives it is the one that
// ruxoClientName holds, also when a client of the name asked for exists.
#include "jack_support.h"

#include <cstring>
#include <string>

namespace {

class JackClientName : public JackLibrary {
protected:
    // Connects the peer's input with connection 0 and hands back the name of
    // the port of ours that it shows.
    std::string OurPortAtThePeer()
    {
        EXPECT_EQ(ruxoConnect(0, PeerPortName(*peer, true).c_str(), 2), ruxoNoErr);
        std::vector<std::string> ours;
        WaitFor([&] { return (ours = ConnectionsOf(*peer, true)).size() == 1; }, 5);
        return ours.empty() ? std::string() : ours.front();
    }
};

bool BeginsWith(const std::string &text, const std::string &start)
{
    return text.compare(0, start.size(), start) == 0;
}

TEST_F(JackClientName, IsTheNameAskedForWhenItIsFree)
{
    const std::string name = UniqueName("single");
    ASSERT_EQ(ruxoOpen(name.c_str(), 16, 1, 1, 17, 64), ruxoNoErr);
    EXPECT_STREQ(ruxoClientName, name.c_str());
    EXPECT_TRUE(BeginsWith(OurPortAtThePeer(), name + ":"));
}

// A second client named like one that is there gets another name from the
// server (jackd: "twin-01"); ruxoClientName says which.
TEST_F(JackClientName, IsTheNameTheServerGaveATwin)
{
    const std::string name = UniqueName("twin");
    Peer *first = PeerOpen(name);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(ruxoOpen(name.c_str(), 16, 1, 1, 17, 64), ruxoNoErr);
    const std::string port = OurPortAtThePeer();
    EXPECT_TRUE(BeginsWith(port, std::string(ruxoClientName) + ":")) << port;
    EXPECT_NE(std::string(ruxoClientName), jack_get_client_name(first->client));
    if (!OnPipeWire()) {
        EXPECT_STREQ(ruxoClientName, (name + "-01").c_str());
    }
    ruxoClose();
    PeerClose(first);
}

// The name given is cut to ruxoClientName's 31 characters, as a name asked
// for is.
TEST_F(JackClientName, IsCutToItsSize)
{
    std::string name = UniqueName("long");
    name += std::string(31 - name.size(), 'n');
    Peer *first = PeerOpen(name);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(ruxoOpen(name.c_str(), 16, 1, 1, 17, 64), ruxoNoErr);
    const std::string port = OurPortAtThePeer();
    EXPECT_EQ(strlen(ruxoClientName), 31u);
    EXPECT_TRUE(BeginsWith(port, ruxoClientName)) << port;
    EXPECT_NE(port.substr(0, port.find(':')), name) << "the server gave the twin another name";
    ruxoClose();
    PeerClose(first);
}

} // namespace
