// MNG (and JNG) animations through libmng: the first frame, drawn into an RGBA canvas of ours.
// libmng allocates through our callbacks, which keep each decode within the memory bound.
#include <cstdio>

#include <libmng.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "Recover/Imaging/ImageCodecs.h"
#include "Recover/Imaging/MemStream.h"

namespace imaging {
namespace {

struct MngJob {
  MemStream stream{nullptr, 0};
  const ImageLimits* limits = nullptr;
  std::vector<uint8_t> canvas;
  uint32_t width = 0, height = 0;
  ImageResult headerResult = ImageResult::Fail("damaged");
  bool frameDrawn = false;
};

// libmng's allocator has no handle: the budget of the decode running on this thread.
thread_local uint64_t mngBudget = 0;

// Each block is allocated with 8 extra bytes in front that hold its size, so MngFree can give back
// exactly what was taken. A request larger than the thread's remaining budget fails. For example,
// with a budget of 1000, a request for 600 leaves 400, and a second request for 600 then returns
// null.
mng_ptr MNG_DECL MngAlloc(mng_size_t size) {
  if (size > mngBudget) return nullptr;
  void* p = std::calloc(1, size + sizeof(uint64_t));
  if (!p) return nullptr;
  mngBudget -= size;
  *static_cast<uint64_t*>(p) = size;
  return static_cast<uint8_t*>(p) + sizeof(uint64_t);
}
// This reads the size stored in front of the block and credits it back to the budget of the decode
// running on this thread.
void MNG_DECL MngFree(mng_ptr p, mng_size_t) {
  if (!p) return;
  uint8_t* block = static_cast<uint8_t*>(p) - sizeof(uint64_t);
  mngBudget += *reinterpret_cast<uint64_t*>(block);
  std::free(block);
}

// The user data is the MngJob that DecodeMng passes to mng_initialize, so it lives as long as the
// handle does.
MngJob* JobOf(mng_handle h) { return static_cast<MngJob*>(mng_get_userdata(h)); }

mng_bool MNG_DECL MngOpen(mng_handle) { return MNG_TRUE; }
mng_bool MNG_DECL MngClose(mng_handle) { return MNG_TRUE; }
// This always reports success; the end of the input shows up as fewer bytes, or none, in *read.
mng_bool MNG_DECL MngRead(mng_handle h, mng_ptr buffer, mng_uint32 size, mng_uint32p read) {
  uint64_t n = 0;
  JobOf(h)->stream.Read(buffer, size, &n);
  *read = static_cast<mng_uint32>(n);
  return MNG_TRUE;
}
// Returning false tells libmng to give up, so any error ends the decode.
mng_bool MNG_DECL MngError(mng_handle, mng_int32, mng_int8, mng_chunkid, mng_uint32, mng_int32, mng_int32,
                           mng_pchar) {
  return MNG_FALSE;
}
// The canvas may take at most half the memory bound, because the other half is libmng's allocation
// budget. For example, 1000 x 1000 needs 4,000,000 bytes, so maxMemory must be at least 8,000,000.
mng_bool MNG_DECL MngHeader(mng_handle h, mng_uint32 width, mng_uint32 height) {
  MngJob* job = JobOf(h);
  job->headerResult = CheckPictureSize(width, height, *job->limits);
  if (!job->headerResult.ok()) return MNG_FALSE;
  const uint64_t bytes = uint64_t{width} * height * 4;
  if (bytes > job->limits->maxMemory / 2) {
    job->headerResult = ImageResult::Fail("too large");
    return MNG_FALSE;
  }
  job->width = width;
  job->height = height;
  job->canvas.assign(bytes, 0);
  return mng_set_canvasstyle(h, MNG_CANVAS_RGBA8) == MNG_NOERROR ? MNG_TRUE : MNG_FALSE;
}
// libmng draws row by row into our canvas; a line outside the header's height gets null.
mng_ptr MNG_DECL MngLine(mng_handle h, mng_uint32 line) {
  MngJob* job = JobOf(h);
  if (line >= job->height) return nullptr;
  return job->canvas.data() + size_t{line} * job->width * 4;
}
// A refresh means pixels have reached the canvas, and the decode counts as drawn only if one
// happened.
mng_bool MNG_DECL MngRefresh(mng_handle h, mng_uint32, mng_uint32, mng_uint32, mng_uint32) {
  JobOf(h)->frameDrawn = true;
  return MNG_TRUE;
}
// A clock that never advances keeps libmng from waiting between frames.
mng_uint32 MNG_DECL MngTicks(mng_handle) { return 0; }
// The first frame asks for a wait before the next: that is where we stop.
mng_bool MNG_DECL MngTimer(mng_handle, mng_uint32) { return MNG_TRUE; }

// This calls mng_cleanup when the scope ends, including on early exits.
struct MngHandle {
  mng_handle h = nullptr;
  ~MngHandle() {
    if (h) mng_cleanup(&h);
  }
};

}  // namespace

ImageResult DecodeMng(const uint8_t* bytes, size_t length, const ImageLimits& limits, DecodedImage& out) {
  if (length < 8 || (std::memcmp(bytes, "\x8aMNG\r\n\x1a\n", 8) != 0 && std::memcmp(bytes, "\x8bJNG\r\n\x1a\n", 8) != 0)) {
    return ImageResult::Fail("not MNG");
  }
  MngJob job;
  job.stream = MemStream(bytes, length);
  job.limits = &limits;
  // The budget is thread_local, so it is saved here and restored below, leaving the thread as it
  // was found.
  const uint64_t savedBudget = mngBudget;
  mngBudget = limits.maxMemory / 2;
  ImageResult result = ImageResult::Fail("damaged");
  {
    // The handle's scope closes before the budget is restored, so libmng's frees are credited to
    // this decode's budget.
    MngHandle handle;
    handle.h = mng_initialize(&job, MngAlloc, MngFree, MNG_NULL);
    if (handle.h) {
      mng_handle h = handle.h;
      mng_setcb_errorproc(h, MngError);
      mng_setcb_openstream(h, MngOpen);
      mng_setcb_closestream(h, MngClose);
      mng_setcb_readdata(h, MngRead);
      mng_setcb_processheader(h, MngHeader);
      mng_setcb_getcanvasline(h, MngLine);
      mng_setcb_refresh(h, MngRefresh);
      mng_setcb_gettickcount(h, MngTicks);
      mng_setcb_settimer(h, MngTimer);
      const mng_retcode rc = mng_readdisplay(h);
      if (!job.headerResult.ok()) {
        result = job.headerResult;
      } else if ((rc == MNG_NOERROR || rc == MNG_NEEDTIMERWAIT) && job.frameDrawn) {
        result = ImageResult::Ok();
      }
    }
  }
  mngBudget = savedBudget;
  if (!result.ok()) return result;
  RowSink sink;
  if (!sink.BeginFit(job.width, job.height, job.width, job.height, limits)) return ImageResult::Fail("too large");
  for (uint32_t y = 0; y < job.height; ++y) sink.PutRow(y, job.canvas.data() + size_t{y} * job.width * 4);
  // The canvas is released before Finish so that it and the finished picture are not both held in
  // memory.
  job.canvas.clear();
  sink.Finish(out, false);
  return ImageResult::Ok();
}

}  // namespace imaging
