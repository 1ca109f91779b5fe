// find_env_value over an environment block the test lays out entry by entry.
#include "door/base/environment.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Makes `entries` the process environment, in this order, for one lookup.
class Environment {
  public:
    explicit Environment(std::vector<std::string> entries) : texts_(std::move(entries)) {
        for (std::string &t : texts_)
            pointers_.push_back(t.data());
        pointers_.push_back(nullptr);
        saved_ = environ;
        environ = pointers_.data();
    }
    ~Environment() { environ = saved_; }

  private:
    std::vector<std::string> texts_;
    std::vector<char *> pointers_;
    char **saved_;
};

TEST(FindEnvValueTest, MatchingRule) {
    const std::string long_path = "PATH=" + std::string(4000, 'p') + ":/opt/TXT/bin";
    struct Case {
        std::vector<std::string> entries;
        const char *name;
        int result;
        const char *value;
    } cases[] = {
        {{"MYTXT=/my", "TXT=/msgs"}, "TXT", 0, "/my"}, // first match wins
        {{"TXT=/msgs", "MYTXT=/my"}, "TXT", 0, "/msgs"},
        {{"PATH=/usr/TXT/bin", "TXT=/msgs"}, "TXT", 0, "/msgs"}, // name after '=' only
        {{"txt=/lower"}, "TXT", 0, "/lower"},                    // case does not matter
        {{"vantor=/bbs"}, "VANTOR", 0, "/bbs"},
        {{"TXT=a=b"}, "TXT", 0, "a=b"}, // value after the first '='
        {{"TXT="}, "TXT", 0, ""},
        {{"TX=/no", "XTX=/no"}, "TXT", 99, ""},
        {{"NOEQUALS_TXT", "TXT=/msgs"}, "TXT", 0, "/msgs"}, // an entry without '='
        {{}, "TXT", 99, ""},
        // Long entries are ordinary here: they never end or spoil the search.
        {{long_path, "LS_COLORS=" + std::string(127, 'c'), "TXT=/msgs"}, "TXT", 0, "/msgs"},
        {{"A=" + std::string(125, 'a'), "B=" + std::string(126, 'b'), "HDR=/h"}, "HDR", 0, "/h"},
        {{"TXT=" + std::string(300, 'v')}, "TXT", 0, nullptr},
    };
    for (const Case &c : cases) {
        std::string destination = "untouched";
        int result;
        {
            Environment env(c.entries);
            result = base::find_env_value(c.name, destination);
        }
        SCOPED_TRACE(c.entries.empty() ? std::string("(empty)") : c.entries.front().substr(0, 40));
        EXPECT_EQ(result, c.result);
        if (c.result != 0) {
            EXPECT_EQ(destination, "untouched");
        } else if (c.value) {
            EXPECT_EQ(destination, c.value);
        } else {
            EXPECT_EQ(destination, std::string(300, 'v'));
        }
    }
}

TEST(FindEnvValueTest, SeesTheLiveProcessEnvironment) {
    ::setenv("JUXTEST_TXT", "/live", 1);
    std::string destination;
    EXPECT_EQ(base::find_env_value("juxtest_txt", destination), 0);
    EXPECT_EQ(destination, "/live");
    ::unsetenv("JUXTEST_TXT");
    EXPECT_EQ(base::find_env_value("JUXTEST_TXT", destination), 99);
}

} // namespace
