// The health check's rule for a slow database: absolute for a single server, relative to
// the live peers for a node.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "admin/HealthRule.h"

namespace {

struct Case {
    const char* name;
    long long ownMs;
    long long limitMs;
    // An empty list is not the same as nullopt: it is a node whose peers are all gone, which stays
    // in however slow it is.
    std::optional<std::vector<long long>> peersMs;  // nullopt: a single server
    bool out;
};

TEST(HealthRule, ADatabaseSlowForEveryNodeTakesNoneOutOfTheRotation) {
    // A node goes out only when it is above the limit and also above three times its peers'
    // median. For 100, 2000, 3000 and 90000 the median is (2000 + 3000) / 2 = 2500, so 7500 stays
    // in and 7501 goes out. For 50, 60 and 9500 it is 60, so the one slow peer does not raise the
    // bar. A limit of 0 turns the rule off.
    const Case cases[] = {
        {"single server within the limit", 2000, 2000, std::nullopt, false},
        {"single server above the limit", 2001, 2000, std::nullopt, true},
        {"limit 0: never", 100000, 0, std::nullopt, false},
        {"node without live peers stays in", 9000, 2000, std::vector<long long>{}, false},
        {"node within the limit, peers fast", 1500, 2000, std::vector<long long>{10, 20}, false},
        {"node above the limit, peers fast", 2500, 2000, std::vector<long long>{10, 20, 30}, true},
        {"every node slow alike", 5000, 2000, std::vector<long long>{4000, 4500, 6000}, false},
        {"three times the median is still in", 6000, 2000, std::vector<long long>{2000}, false},
        {"above three times the median is out", 6001, 2000, std::vector<long long>{2000}, true},
        {"even count: the middle two's mean", 7501, 2000,
         std::vector<long long>{100, 2000, 3000, 90000}, true},
        {"even count, within three times it", 7500, 2000,
         std::vector<long long>{100, 2000, 3000, 90000}, false},
        {"one slow peer does not shield a slow node", 9000, 2000,
         std::vector<long long>{50, 60, 9500}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TooSlowForTheBalancer(c.ownMs, c.limitMs, c.peersMs), c.out);
    }
}

}  // namespace
