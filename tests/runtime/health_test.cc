#include "agent/runtime/agent.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace de::runtime {
namespace {

using testing::tempDir;
using testing::writeText;

void setMtime(const std::string& path, int64_t t) {
  timeval tv[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
  ASSERT_EQ(utimes(path.c_str(), tv), 0) << path;
}

struct healthTest : ::testing::Test {
  tempDir dir;
  agent a;
  sourceCfg s;

  void SetUp() override {
    a.cfg.Interval = 2.5;
    a.started = 1700000000;
    s.Vendor = "rustinel";
    s.Path = dir / "*.jsonl";
    s.Token = "nydo_token_abcdef";
  }
  void record(const std::string& name, int64_t off) {
    auto rec = std::make_shared<collection::fstate>();
    rec->Off = off;
    a.reads.state[sourceKey(s)][dir / name] = rec;
  }
};

TEST_F(healthTest, ReportsBacklogNewestChangeAndBookkeeping) {
  writeText(dir / "a.jsonl", std::string(1000, 'a'));
  writeText(dir / "b.jsonl", std::string(300, 'b'));
  writeText(dir / "c.jsonl", std::string(50, 'c'));
  writeText(dir / "ignored.txt", std::string(70, 'x'));
  std::filesystem::create_directory(dir / "d.jsonl");
  ASSERT_EQ(symlink((dir / "gone").c_str(), (dir / "e.jsonl").c_str()), 0);
  setMtime(dir / "a.jsonl", 1600000000);
  setMtime(dir / "b.jsonl", 1600000500);
  setMtime(dir / "c.jsonl", 1600000100);
  setMtime(dir / "d.jsonl", 1750000000);  // a folder never counts as newest
  setMtime(dir / "ignored.txt", 1760000000);
  record("a.jsonl", 400);  // 600 unread
  record("b.jsonl", 400);  // shorter than its offset: nothing owed
  // c.jsonl has no record: all 50 bytes unread.
  a.activity.lastData[sourceKey(s)] = 1700000900;
  a.activity.lastErr[sourceKey(s)] = "read \"x\": <denied>";

  auto h = healthFor(a, s, 1700001000);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, R"({"agent":{"interval":2.5,"rss_bytes":0,"started":1700000000},)"
                R"("clock":1700001000,"sources":[{"behind_bytes":650,)"
                R"("error":"read \"x\": \u003cdenied\u003e","files":5,"last_data":1700000900,)"
                R"("newest_mtime":1600000500,"path":")" +
                    s.Path + R"(","vendor":"rustinel"}]})");
}

TEST_F(healthTest, OptionalMembersAreLeftOutWhenEmpty) {
  a.cfg.Interval = 5;
  for (std::string pattern : {dir / "none/*.jsonl", dir / "[a-", std::string()}) {
    SCOPED_TRACE(pattern);
    s.Path = pattern;
    a.health.hsent.clear();
    a.activity.lastData[sourceKey(s)] = 0;
    a.activity.lastErr[sourceKey(s)] = "";
    auto h = healthFor(a, s, 1700000060);
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, R"({"agent":{"interval":5,"rss_bytes":0,"started":1700000000},)"
                  R"("clock":1700000060,"sources":[{"behind_bytes":0,"files":0,"path":")" +
                      pattern + R"(","vendor":"rustinel"}]})");
  }
}

TEST_F(healthTest, AtMostOncePerMinutePerSource) {
  sourceCfg other = s;
  other.Token = "nydo_token_999999";
  struct step {
    const sourceCfg* src;
    double now;
    bool built;
  } steps[] = {
      {&s, 1000, true},  {&s, 1059, false}, {&other, 1059, true},  {&s, 1060, true},
      {&s, 1060, false}, {&s, 900, false},  // clock set back
      {&s, 1119, false}, {&s, 1120, true},  {&other, 1118, false}, {&other, 1119, true},
  };
  for (const step& st : steps) {
    SCOPED_TRACE(st.now);
    double before = a.health.hsent[sourceKey(*st.src)];
    auto h = healthFor(a, *st.src, st.now);
    EXPECT_EQ(h.has_value(), st.built);
    EXPECT_EQ(a.health.hsent[sourceKey(*st.src)], st.built ? st.now : before);
    if (h) {
      EXPECT_NE(h->find(R"("clock":)" + std::to_string(int64_t(st.now)) + ","), std::string::npos);
    }
  }
}

TEST_F(healthTest, SourceKeyUsesOnlyTheTokenTail) {
  // Two sources differing only before the token's last six bytes share a slot.
  sourceCfg twin = s;
  twin.Token = "other_prefix_abcdef";
  ASSERT_TRUE(healthFor(a, s, 5000));
  EXPECT_FALSE(healthFor(a, twin, 5001));
  EXPECT_EQ(a.health.hsent.size(), 1u);
  EXPECT_EQ(a.health.hsent.begin()->first, "rustinel|" + s.Path + "|abcdef");
}

}  // namespace
}  // namespace de::runtime
