// The scan job: one scan of a source by one scan method, from the unmount
// step of a drive to its end, without a window. It opens the medium for
// methods that read it raw, unmounts a drive (only once it is known to be
// readable), checks the deleted state of raw-medium finds, reads the
// capture date of every find, batches the finds, turns the method's
// progress into the progress texts, and watches for a drive that does not
// answer. What it gets goes to a ScanJobSink: the window's workflow puts it
// on the session's queue, a command line or a test may print or collect it.
//
// The method runs on a thread of its own, so that a read of the medium that
// does not return (a drive that stopped answering) never holds the caller:
// after a stop the job ends within a second and leaves the method to its
// read. From then on nothing of the method reaches the sink, and the method
// holds everything it uses itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "fsscan/deleted_state.h"
#include "media/found_item.h"
#include "media/reader.h"
#include "media/scan_method.h"
#include "media/scan_session.h"
#include "media/worker_message.h"
#include "system/disks.h"

namespace pixelfund::app {

// What the scan job asks of the system; tests replace single ones.
struct ScanJobEnv {
  // Opens the medium of a source path read-only, with the state the readers
  // of the scan share.
  std::function<std::unique_ptr<MediumReader>(const std::string& path,
                                              const std::shared_ptr<MediumState>& medium)>
      open_medium;
  std::function<UnmountResult(const std::string& dev_path)> unmount;
  // The deleted-state check of raw-medium finds; empty: none.
  std::function<CheckerResult(const std::string& src, MediumReader& reader, const StopFn& stop,
                              const StatusFn& status)>
      make_checker;
  // Wall-clock seconds (with fractions).
  std::function<double()> clock;
};

// One scan.
struct ScanJobArgs {
  std::string src;
  std::shared_ptr<const ScanMethod> method;
  ScanOptions options;  // its `stop` is the job's own
  // The state every reader of this scan shares; null: a fresh one.
  std::shared_ptr<MediumState> medium;
  // What the user can do when the system refuses to read `src`.
  std::string access_hint;
};

// What the job hands on, one call at a time (from the job's threads).
class ScanJobSink {
 public:
  virtual ~ScanJobSink() = default;
  // Finds in the order found, in batches of at most FIND_BATCH_MAX, a
  // partial batch after at most FIND_BATCH_MS.
  virtual void finds(std::vector<std::shared_ptr<FoundItem>> batch) = 0;
  virtual void progress(double percent, const std::string& text) = 0;
  virtual void status(const std::string& text) = 0;
  // The end, once: the scan's end message and its note, or its error.
  virtual void done(const std::string& title, const std::string& text, const std::string& note) = 0;
  virtual void error(const std::string& title, const std::string& text) = 0;
};

// Runs the scan and returns at its end, or within a second after `stop` is
// set while the method waits for a read. Every find is handed on before the
// end. Never raises: errors end in sink.error.
void run_scan_job(const ScanJobArgs& args, const ScanJobEnv& env, ScanJobSink& sink,
                  const ThreadEvent& stop);

// The sink of the window's workflow: the session's queue.
class QueueScanSink final : public ScanJobSink {
 public:
  explicit QueueScanSink(WorkerQueue& q) : q_(q) {}
  void finds(std::vector<std::shared_ptr<FoundItem>> batch) override;
  void progress(double percent, const std::string& text) override;
  void status(const std::string& text) override;
  void done(const std::string& title, const std::string& text, const std::string& note) override;
  void error(const std::string& title, const std::string& text) override;

 private:
  WorkerQueue& q_;
};

}  // namespace pixelfund::app
