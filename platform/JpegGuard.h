// Bounds on one libjpeg decode of untrusted data: a progress monitor that ends it beyond
// kMaxJpegScans scans (each scan walks the whole picture again, so a file of many tiny scans
// costs time without end) and as soon as `stop` is set (the engine stops) or, looked at every
// kGoneLooks calls, `gone` answers true (the one the picture is for has gone). The decode ends
// through the caller's error_exit, which must longjmp; afterwards Reason() says why.
//
//     JpegGuard guard(&engineStop);
//     guard.Attach(info);                     // after jpeg_create_decompress
//     if (setjmp(...)) { if (guard.Reason()) message = guard.Reason(); ... }
#pragma once

#include "platform/ImageKit.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <utility>

#include <jerror.h>
#include <jpeglib.h>

namespace tess
{

// Far above what any encoder writes (ten or so for a progressive picture).
inline constexpr int kMaxJpegScans = 300;

class JpegGuard
{
public:
    explicit JpegGuard(const std::atomic<bool>* stop = nullptr, std::function<bool()> gone = {})
        : m_stop(stop), m_gone(std::move(gone))
    {
        m_progress.Guard = this;
        m_progress.Mgr.progress_monitor = &Check;
    }
    JpegGuard(const JpegGuard&) = delete;
    JpegGuard& operator=(const JpegGuard&) = delete;

    void Attach(jpeg_decompress_struct& info) { info.progress = &m_progress.Mgr; }
    // Why the guard ended the decode, or nullptr.
    const char* Reason() const { return m_reason; }

private:
    struct Progress
    {
        jpeg_progress_mgr Mgr{};
        JpegGuard* Guard = nullptr;
    };

    static void Check(j_common_ptr common)
    {
        auto* progress = reinterpret_cast<Progress*>(common->progress);
        JpegGuard& guard = *progress->Guard;
        auto* info = reinterpret_cast<j_decompress_ptr>(common);
        if ((guard.m_stop != nullptr && guard.m_stop->load(std::memory_order_relaxed)) ||
            (guard.m_gone && ++guard.m_looks % kGoneLooks == 0 && guard.m_gone()))
            guard.m_reason = "decoding stopped";
        else if (common->is_decompressor && info->input_scan_number > kMaxJpegScans)
            guard.m_reason = "JPEG with too many scans";
        else
            return;
        common->err->msg_code = JERR_NOTIMPL;
        (*common->err->error_exit)(common);
    }

    Progress m_progress; // first: the monitor finds the guard through it
    const std::atomic<bool>* m_stop;
    std::function<bool()> m_gone;
    unsigned m_looks = 0;
    const char* m_reason = nullptr;
};

} // namespace tess
