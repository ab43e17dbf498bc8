#include "imaging/preview_service.h"

#include <exception>
#include <utility>

#include "media/scan_method.h"
#include "media/startup.h"

namespace pixelfund {

// What the previews of one list share. A reset starts a new one, so that a
// preview thread of the old list still reading (or hanging in a read) keeps
// its lock and its reader to itself and holds up neither the GUI thread nor
// the previews of the new list.
struct PreviewService::List {
  List(std::uint64_t g, std::atomic<int>& open) : gen(g), readers_open(open) {}
  ~List() {
    if (reader) --readers_open;
  }
  const std::uint64_t gen;
  // Held by a preview thread from its staleness test to the end of its
  // decode: one read and decode at a time.
  std::mutex read_lock;
  // Under read_lock: the reader of the deep-scan finds and its source.
  std::unique_ptr<MediumReader> reader;
  std::string reader_source;
  std::shared_ptr<MediumState> reader_medium;
  std::atomic<int>& readers_open;
};

bool preview_serves(const Picture& pic, PreviewBox made_for, PreviewBox now) {
  if (pic.width > now.width || pic.height > now.height) return false;
  if (made_for == now) return true;
  const bool shrunk = pic.width == made_for.width || pic.height == made_for.height;
  return !shrunk || pic.width == now.width || pic.height == now.height;
}

PreviewService::PreviewService(WorkerQueue& queue, std::mutex& fs_read_lock,
                               Show show, OpenMedium open_medium)
    : queue_(queue),
      fs_read_lock_(fs_read_lock),
      show_(std::move(show)),
      open_medium_(open_medium ? std::move(open_medium) : [](const std::string& path, const std::shared_ptr<MediumState>& medium) {
        return std::unique_ptr<MediumReader>(std::make_unique<RawReader>(path, medium));
      }),
      list_(std::make_shared<List>(0, readers_open_)) {}

PreviewService::~PreviewService() {
  cancel();
  threads_.join();
}

PreviewService::Outcome PreviewService::request(std::int64_t index,
                                                std::shared_ptr<const FoundItem> item,
                                                PreviewBox box, const std::string& source,
                                                bool scan_reads_fs,
                                                std::shared_ptr<MediumState> medium) {
  want_ = index;
  if (last_cancel_ && index != last_index_) {
    last_cancel_->cancel();
    last_cancel_.reset();
  }
  // A message fits every box; a picture the box it was made for, or one
  // for which it would come out the same.
  if (const CachedPreview* hit = cache_.find(index);
      hit && (!hit->pair.img || preview_serves(*hit->pair.img, hit->box, box))) {
    return {Answer::cached, hit->pair, hit->box};
  }
  if (!method_info(*item).at_offset && scan_reads_fs) return {Answer::after_scan, {}, {}};
  Job job{index, std::move(item), box, source, std::move(medium), std::make_shared<DecodeCancel>()};
  last_index_ = index;
  last_cancel_ = job.cancel;
  ++in_flight_;
  try {
    threads_.start([this, list = list_, job = std::move(job)]() mutable { work(std::move(list), job); });
  } catch (...) {
    --in_flight_;
    throw;
  }
  return {Answer::started, {}, {}};
}

void PreviewService::work(std::shared_ptr<List> list, const Job& job) {
  PreviewResult pair;
  bool stale = false;
  {
    std::lock_guard<std::mutex> lock(list->read_lock);
    stale = want_.load() != job.index || gen_.load() != list->gen;
    if (!stale) pair = make(*list, job);
  }
  const std::uint64_t gen = list->gen;
  // The last preview thread of an earlier list closes its reader here.
  list.reset();
  // A stale request reads nothing; a decode given up because the user moved
  // on yields nothing to keep.
  if (stale || pair.cancelled) {
    --in_flight_;
    return;
  }
  queue_.put(WorkerMessage::make_call(
      [this, index = job.index, pair = std::move(pair), gen, box = job.box] {
        deliver(index, pair, gen, box);
      }));
}

PreviewResult PreviewService::make(List& list, const Job& job) {
  if (method_info(*job.item).at_offset && (!list.reader || list.reader_source != job.source || list.reader_medium != job.medium)) {
    if (list.reader) {
      list.reader.reset();
      --readers_open_;
    }
    try {
      list.reader = open_medium_(job.source, job.medium);
    } catch (const std::exception& e) {
      return {nullptr, std::string("Lesefehler: ") + e.what()};
    }
    if (list.reader) {
      list.reader_source = job.source;
      list.reader_medium = job.medium;
      ++readers_open_;
    }
  }
  try {
    return make_preview(*job.item, list.reader.get(), job.box, &fs_read_lock_, job.cancel.get());
  } catch (const std::exception& e) {
    return {nullptr, std::string(PREVIEW_FAILED) + "\n(" + error_kind(e) + ")"};
  }
}

void PreviewService::deliver(std::int64_t index, const PreviewResult& pair, std::uint64_t gen,
                             PreviewBox box) {
  --in_flight_;
  // A pair of an earlier list is dropped: its index names another find now.
  if (gen != gen_.load()) return;
  // An index already present keeps its place and takes the new pair.
  cache_.insert_or_assign(index, CachedPreview{pair, box});
  if (cache_.size() > CACHE_SIZE) cache_.erase_first();
  if (index != want_.load()) return;
  if (show_) show_(index, pair, box);
}

void PreviewService::reset() {
  cache_.clear();
  want_ = -1;
  const std::uint64_t gen = ++gen_;
  // A decode under way is ended rather than waited for.
  cancel();
  list_ = std::make_shared<List>(gen, readers_open_);
}

void PreviewService::start_helper() {
  std::shared_ptr<DecodeHelper> helper = decode_helper();
  if (!helper || !startup().IMAGE_OK) return;
  try {
    threads_.start([helper] {
      try {
        helper->start();
      } catch (const std::exception&) {
        // The first preview tries again and tells why it cannot.
      }
    });
  } catch (const std::exception&) {
  }
}

void PreviewService::cancel() {
  if (last_cancel_) {
    last_cancel_->cancel();
    last_cancel_.reset();
  }
}

std::optional<std::int64_t> PreviewService::wanted() const {
  const std::int64_t w = want_.load();
  if (w < 0) return std::nullopt;
  return w;
}

}  // namespace pixelfund
