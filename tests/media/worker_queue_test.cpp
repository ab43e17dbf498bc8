// The order in which the window takes the workers' messages: what must not
// wait behind finds (status texts, calls, the latest progress) goes first,
// in the order put; finds and the end of a run keep their order.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/worker_message.h"

namespace pixelfund {
namespace {

using Strings = std::vector<std::string>;

// One message per word: "f<n>" a batch of n finds, "p<t>" progress with
// text t, "s<t>" a status text, "c<t>" a call, "done", "error", "finished".
WorkerMessage message(const std::string& w) {
  if (w == "done") return WorkerMessage::make_scan_done("Scan beendet", w, "");
  if (w == "error") return WorkerMessage::make_error("Scan-Fehler", w);
  if (w == "finished") {
    WorkerMessage m = WorkerMessage::make_finished();
    m.text = w;
    return m;
  }
  const std::string t = w.substr(1);
  switch (w[0]) {
    case 'f': {
      std::vector<std::shared_ptr<FoundItem>> finds;
      for (int i = 0; i < std::stoi(t); ++i) finds.push_back(std::make_shared<FoundItem>());
      WorkerMessage m = WorkerMessage::make_items(std::move(finds));
      m.text = w;
      return m;
    }
    case 'p': return WorkerMessage::make_progress(1.0, w);
    case 's': return WorkerMessage::make_status(w);
    case 'c': {
      WorkerMessage m = WorkerMessage::make_call([] {});
      m.text = w;
      return m;
    }
  }
  ADD_FAILURE() << "no message: " << w;
  return {};
}

Strings taken(WorkerQueue& q) {
  Strings out;
  while (auto m = q.get_nowait()) out.push_back(m->text);
  return out;
}

TEST(WorkerQueue, WhatMustNotWaitPassesFindsAndTheEndComesAfterThem) {
  const struct {
    const char* what;
    Strings put;
    Strings taken;
  } cases[] = {
      {"a preview's reply and a status pass finds", {"f1000", "f1000", "cA", "sB"},
       {"cA", "sB", "f1000", "f1000"}},
      {"only the latest progress counts", {"f5", "pA", "pB", "f5", "pC"}, {"pC", "f5", "f5"}},
      {"a progress replaced takes its turn behind what came meanwhile", {"pA", "sB", "pC", "sD"},
       {"sB", "pC", "sD"}},
      {"a progress not replaced keeps its place", {"sA", "pB", "sC"}, {"sA", "pB", "sC"}},
      {"the end comes after every find, finished last", {"f3", "done", "f2", "finished"},
       {"f3", "done", "f2", "finished"}},
      {"an error too", {"f3", "error", "finished", "sLate"}, {"sLate", "f3", "error", "finished"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WorkerQueue q;
    for (const auto& w : c.put) q.put(message(w));
    EXPECT_EQ(q.size(), c.taken.size());
    EXPECT_EQ(taken(q), c.taken);
    EXPECT_TRUE(q.empty());
  }
}

TEST(WorkerQueue, WhileFindsAreListedOnlyWhatPassesThemIsTaken) {
  WorkerQueue q;
  for (const char* w : {"f2", "sA", "done", "pB", "cC"}) q.put(message(w));
  Strings passing;
  while (auto m = q.get_passing_nowait()) passing.push_back(m->text);
  EXPECT_EQ(passing, (Strings{"sA", "pB", "cC"}));
  EXPECT_EQ(taken(q), (Strings{"f2", "done"}));
}

TEST(WorkerQueue, AnObserverSeesEveryMessageAsItIsPut) {
  WorkerQueue q;
  Strings seen;
  q.observe([&](const WorkerMessage& m) { seen.push_back(m.text); });
  for (const char* w : {"pA", "pB", "f1", "pC"}) q.put(message(w));
  EXPECT_EQ(seen, (Strings{"pA", "pB", "f1", "pC"}));
  EXPECT_EQ(taken(q), (Strings{"pC", "f1"}));
}

}  // namespace
}  // namespace pixelfund
