// libmpv and FFmpeg are not built with ThreadSanitizer: the way their threads hand frames and
// streams to each other (their own atomics) is invisible to it, so their frames are left out of
// its reports. Races in this program's own code are still reported.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libmpv.so\nrace:libavcodec.so\nrace:libavutil.so\nrace:libavformat.so\nrace:libswscale.so\n"
         "race:libswresample.so\nrace:libavfilter.so\n";
}
