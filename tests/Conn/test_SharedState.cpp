// Process-wide state used by many threads at once: each thread must see
// its own operation's value, never another's, and no update may be lost.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Bsl/Bsl_LogFile.h"
#include "Bsl/Bsl_Settings.h"
#include "Bsl/Bsl_TNLToken.h"
#include "Conn/Conn_App.h"
#include "Conn/Conn_Sniffer.h"

namespace {

const int kThreads = 8;

// Starts `n` threads running body(index) at the same moment and joins them.
template <class Body>
void run_together(int n, Body body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t)
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < n) std::this_thread::yield();
      body(t);
    });
  for (auto& th : threads) th.join();
}

}  // namespace

// Threads set, read back and clear levels of ids of their own while the
// others do the same: cleared slots are taken over by other ids, so a slot
// reused at the wrong moment would hand one thread another's level or a
// stale one.
TEST(SharedStateLogLevels, EachThreadSeesItsOwnLevelWhileSlotsAreReused) {
  Bsl_LogFile& log = Bsl_LogFile::Instance();
  const int def = log.GetDefaultLogLevel();
  std::atomic<int> wrong{0};
  std::string first;
  std::mutex firstLock;
  run_together(kThreads, [&](int t) {
    for (int round = 0; round < 3000; ++round) {
      const int id = 9100000 + t * 1000 + round % 4;   // a few ids per thread, cycled
      const int level = (round + t) % 8;
      log.SetLogLevel(id, level);
      int seen = log.GetLogLevel(id);
      bool on = log.IsLevelOn(id, level);
      log.ClearLogLevel(id);
      int cleared = log.GetLogLevel(id);
      if (seen != level || !on || cleared != def) {
        if (wrong.fetch_add(1) == 0) {
          std::lock_guard<std::mutex> g(firstLock);
          first = "id " + std::to_string(id) + " set to " + std::to_string(level) + " read " +
                  std::to_string(seen) + " (on " + std::to_string(on) + "), cleared read " + std::to_string(cleared);
        }
      }
    }
  });
  EXPECT_EQ(wrong.load(), 0) << first;
  // The table still works for ids set afterwards.
  log.SetLogLevel(9199999, 6);
  EXPECT_EQ(log.GetLogLevel(9199999), 6);
  log.ClearLogLevel(9199999);
  EXPECT_EQ(log.GetLogLevel(9199999), def);
}

// Numbers handed out to concurrent sessions and forms: each distinct.
TEST(SharedStateNumbers, SessionAndMessageNumbersAreDistinctAcrossThreads) {
  const int perThread = 2000;
  std::vector<std::vector<unsigned>> sniffSessions(kThreads), tokenIds(kThreads), messages(kThreads);
  Conn_Sniffer shared;   // one session's sniffer, written and read by several threads
  run_together(kThreads, [&](int t) {
    Bsl_TNLToken token;
    for (int i = 0; i < perThread; ++i) {
      sniffSessions[t].push_back(Conn_Sniffer::GetNextSession());
      tokenIds[t].push_back(static_cast<unsigned>(token.GenerateSessionID()));
      messages[t].push_back(shared.GetNextMessage());
    }
  });
  const char* names[] = {"capture session", "session id", "message"};
  std::vector<std::vector<unsigned>>* all[] = {&sniffSessions, &tokenIds, &messages};
  for (int k = 0; k < 3; ++k) {
    std::set<unsigned> seen;
    for (auto& v : *all[k])
      for (unsigned n : v) {
        EXPECT_NE(n, 0u) << names[k];
        seen.insert(n);
      }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * perThread)) << names[k] << " numbers repeated";
  }
  // The message count went on from where the threads left it.
  EXPECT_EQ(shared.GetNextMessage(), static_cast<unsigned>(kThreads * perThread + 1));
}

// A settings object reloaded from one file and then another while readers
// ask for a key both files set: a reader never finds the key missing, nor
// a value neither file holds.
TEST(SharedStateSettings, ReloadNeverShowsAKeyMissingOrMixed) {
  char dir[] = "/tmp/conn_shared_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string a = std::string(dir) + "/a.ini", b = std::string(dir) + "/b.ini";
  {
    std::ofstream fa(a), fb(b);
    fa << "keep_alive_time = 11\n";
    fb << "[net]\n# a longer file, so a reload takes a while\n";
    for (int i = 0; i < 200; ++i) fb << "filler" << i << " = " << i << "\n";
    fb << "keep_alive_time = 22\n";
  }
  Bsl_INI ini(a.c_str());
  std::atomic<bool> stop{false};
  std::atomic<int> missing{0}, foreign{0}, reads{0};
  std::thread reloader([&] {
    for (int i = 0; i < 400; ++i) ini.Load((i % 2 ? a : b).c_str());
    stop.store(true);
  });
  run_together(4, [&](int) {
    while (!stop.load()) {
      RWCString v;
      reads.fetch_add(1);
      if (!ini.GetValue("keep_alive_time", v)) missing.fetch_add(1);
      else if (v.str() != "11" && v.str() != "22") foreign.fetch_add(1);
    }
  });
  reloader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(foreign.load(), 0);
  // The last load (of a) is what the object holds afterwards.
  RWCString v;
  ASSERT_TRUE(ini.GetValue("keep_alive_time", v));
  EXPECT_EQ(v.str(), "11");
  std::remove(a.c_str());
  std::remove(b.c_str());
  rmdir(dir);
}

// The command-id table built by the first of many concurrent callers: all
// get the one instance, full, and the same answers.
TEST(SharedStateCommandIds, FirstUseFromManyThreadsBuildsOneFullTable) {
  std::vector<Conn_CmdIdDictionary*> got(kThreads, nullptr);
  std::vector<size_t> sizes(kThreads, 0);
  std::vector<int> versions(kThreads, -2);
  run_together(kThreads, [&](int t) {
    got[t] = Conn_CmdIdDictionary::GetInstance();
    sizes[t] = got[t]->Size();
    versions[t] = got[t]->GetCommandIdVersion("no such command id");
  });
  ASSERT_NE(got[0], nullptr);
  EXPECT_GT(sizes[0], 0u);
  for (int t = 1; t < kThreads; ++t) {
    EXPECT_EQ(got[t], got[0]);
    EXPECT_EQ(sizes[t], sizes[0]);
  }
  for (int v : versions) EXPECT_EQ(v, -1);
}
