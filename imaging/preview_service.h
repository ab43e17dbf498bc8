// The preview service: makes the pictures the preview pane shows, on preview
// threads of its own, and hands each result back through the window's queue.
//
// It owns all that making previews needs: the reader of the deep-scan finds
// (one per list, opened by its first deep-scan preview and reused while the
// source stays the same), the lock that lets one preview thread of a list at
// a time read and decode, the cache of the last CACHE_SIZE results, the
// generation that tells a result of an earlier list, the cancel token of the
// request made last, and the threads. Filesystem finds are read through
// their own file handles under the lock the service is given, which the
// recovery takes for its reads too.
//
// request(), reset(), cancel() and the functions the service puts on the
// queue run on the one thread that drains the queue (the GUI thread); none
// of them waits for a read or a decode. A read that hangs (a drive that
// stopped answering) holds only its own preview thread and the reader of
// its own list.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "imaging/limits.h"
#include "imaging/preview.h"
#include "media/found_item.h"
#include "media/ordered_map.h"
#include "media/reader.h"
#include "media/thread_set.h"
#include "media/worker_message.h"

namespace pixelfund {

// A finished preview and the box (width and height) its picture was made
// for.
struct CachedPreview {
  PreviewResult pair;
  PreviewBox box;
};

// Whether a picture made for box `made_for` is the one a new request for
// `now` would give: it fits `now`, and either was not shrunk (it fills no
// side of its box) or fills `now` on one side.
bool preview_serves(const Picture& pic, PreviewBox made_for, PreviewBox now);

class PreviewService {
 public:
  // Results kept; the one stored first goes first.
  static constexpr std::size_t CACHE_SIZE = 60;

  // Given a result of the current list for the index wanted at that moment,
  // with the box its picture was made for; runs on the queue's thread.
  using Show = std::function<void(std::int64_t index, const PreviewResult& result, PreviewBox made_for)>;
  // Opens the reader of a source (a drive, partition or image file) with
  // the state it shares with the other readers of its scan.
  using OpenMedium = std::function<std::unique_ptr<MediumReader>(
      const std::string& path, const std::shared_ptr<MediumState>& medium)>;

  // `queue`: where finished previews go, as "call" messages. `fs_read_lock`:
  // taken around every read of a filesystem find (the reader and the library
  // under the scan's filesystems serve one thread at a time).
  // `open_medium`: empty opens a RawReader.
  PreviewService(WorkerQueue& queue, std::mutex& fs_read_lock, Show show,
                 OpenMedium open_medium = {});
  // Waits for the preview threads.
  ~PreviewService();
  PreviewService(const PreviewService&) = delete;
  PreviewService& operator=(const PreviewService&) = delete;

  enum class Answer {
    cached,      // `result` is cached for the box: show it now
    started,     // a preview thread makes it; `show` gets it when it is done
    after_scan,  // a filesystem find while a scan reads its image: none made
  };
  struct Outcome {
    Answer answer = Answer::started;
    PreviewResult result;  // Answer::cached
    PreviewBox made_for;   // Answer::cached
  };

  // Asks for the preview of `item`, the find at `index` of the current list,
  // for `box`. The index becomes the wanted one (the results of others are
  // cached, not shown), and the decode of the request made last is given up
  // when it was for another index. A cached message, or a cached picture
  // that serves `box`, is the answer. Otherwise a filesystem find waits while
  // `scan_reads_fs` (a scan reads the image under such finds without a
  // lock); any other find gets a preview thread, which reads a deep-scan
  // find from `source` with a reader that shares `medium`, the state of the
  // readers of the scan that found it (null: a state of its own). Throws
  // std::system_error when no thread can start.
  Outcome request(std::int64_t index, std::shared_ptr<const FoundItem> item, PreviewBox box,
                  const std::string& source, bool scan_reads_fs,
                  std::shared_ptr<MediumState> medium = nullptr);

  // A new list: the cache and the wanted index are forgotten, the decode
  // under way is given up, and the list's reader is let go: it closes at
  // once, or when the preview thread reading through it ends. The results
  // still to come for the old list are neither cached nor shown. Never waits.
  void reset();

  // Starts the decoding helper for the user it is to run as, on a thread of
  // its own, so that the first preview does not wait for it.
  void start_helper();

  // Gives up the decode of the request made last (the window closes).
  void cancel();

  // The index wanted now, none after a reset.
  std::optional<std::int64_t> wanted() const;
  // True while a preview thread reads or decodes, or its result waits on the
  // queue.
  bool loading() const { return in_flight_.load() > 0; }
  // The cached result of `index` (none: not cached). The pointer is valid
  // until the next request, result or reset.
  const CachedPreview* cached(std::int64_t index) const { return cache_.find(index); }
  std::size_t cache_size() const { return cache_.size(); }
  // Readers of deep-scan finds open now (of the current list, and of earlier
  // ones whose preview thread still reads).
  int readers_open() const { return readers_open_.load(); }

  // True while a thread of the service has not ended.
  bool threads_running() { return threads_.running(); }
  // Waits for every thread of the service.
  void join_threads() { threads_.join(); }

 private:
  struct List;
  struct Job {
    std::int64_t index;
    std::shared_ptr<const FoundItem> item;
    PreviewBox box;
    std::string source;
    std::shared_ptr<MediumState> medium;
    std::shared_ptr<DecodeCancel> cancel;
  };
  // The preview thread's body.
  void work(std::shared_ptr<List> list, const Job& job);
  // The result of a job that passed the staleness test (list's lock held).
  PreviewResult make(List& list, const Job& job);
  // A finished preview arrives on the queue's thread.
  void deliver(std::int64_t index, const PreviewResult& pair, std::uint64_t gen, PreviewBox box);

  WorkerQueue& queue_;
  std::mutex& fs_read_lock_;
  Show show_;
  OpenMedium open_medium_;

  std::atomic<int> readers_open_{0};
  std::atomic<int> in_flight_{0};
  // Written on the queue's thread, read by preview threads.
  std::atomic<std::int64_t> want_{-1};  // -1: none
  std::atomic<std::uint64_t> gen_{0};
  // Queue's thread only: the current list, the cache, and the request made
  // last with the token that ends its decode (its thread holds its own
  // reference).
  std::shared_ptr<List> list_;
  OrderedMap<std::int64_t, CachedPreview> cache_;
  std::int64_t last_index_ = -1;
  std::shared_ptr<DecodeCancel> last_cancel_;
  ThreadSet threads_;
};

}  // namespace pixelfund
