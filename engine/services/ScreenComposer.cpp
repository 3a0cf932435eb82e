#include "engine/services/ScreenComposer.h"

#include "common/FileHelpers.h"
#include "common/Ini.h"
#include "platform/JpegGuard.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <jerror.h>
#include <jpeglib.h>

namespace tess
{

namespace
{

struct ErrorManager
{
    jpeg_error_mgr Base;
    std::jmp_buf Jump;
    char Message[JMSG_LENGTH_MAX];
};

void ExitOnError(j_common_ptr info)
{
    auto* manager = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, manager->Message);
    std::longjmp(manager->Jump, 1);
}

// Warnings (a truncated file, say) go nowhere: the engine must not write to stderr per screen.
void Silent(j_common_ptr) {}

// What the decoder keeps for the whole image when it has several scans: every component's
// coefficient blocks, rounded up to whole MCUs.
int64_t CoefficientBytes(const jpeg_decompress_struct& info)
{
    if (!jpeg_has_multiple_scans(const_cast<jpeg_decompress_struct*>(&info)))
        return 0;
    int64_t bytes = 0;
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& comp = info.comp_info[c];
        const int64_t h = std::max(1, comp.h_samp_factor);
        const int64_t v = std::max(1, comp.v_samp_factor);
        const int64_t wide = (int64_t(comp.width_in_blocks) + h - 1) / h * h;
        const int64_t high = (int64_t(comp.height_in_blocks) + v - 1) / v * v;
        bytes += wide * high * DCTSIZE2 * int64_t(sizeof(JCOEF));
    }
    return bytes;
}

// Asked with the bytes an image will hold once its header is read; false refuses it undecoded.
struct Admission
{
    bool (*Admit)(void* context, int64_t bytes) = nullptr;
    void* Context = nullptr;
};

// Only plain data lives in this frame, so the longjmp skips no destructor. 0 decoded, 1 above
// the limits, 2 not admitted, -1 failed.
int DecodeInto(const uint8_t* data, size_t size, int maxWidth, int maxHeight, int64_t maxPixels, RgbImage& out,
               char* message, Admission admission = {}, const std::atomic<bool>* stop = nullptr)
{
    jpeg_decompress_struct info;
    ErrorManager err;
    info.err = jpeg_std_error(&err.Base);
    err.Base.error_exit = &ExitOnError;
    err.Base.output_message = &Silent;
    err.Message[0] = '\0';
    JpegGuard guard(stop);
    if (setjmp(err.Jump)) {
        if (guard.Reason() != nullptr)
            std::snprintf(message, JMSG_LENGTH_MAX, "%s", guard.Reason());
        else
            std::memcpy(message, err.Message, JMSG_LENGTH_MAX);
        jpeg_destroy_decompress(&info);
        return -1;
    }
    jpeg_create_decompress(&info);
    guard.Attach(info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    if (static_cast<int>(info.image_width) > maxWidth || static_cast<int>(info.image_height) > maxHeight ||
        info.image_width == 0 || info.image_height == 0 ||
        (maxPixels > 0 && static_cast<int64_t>(info.image_width) * info.image_height > maxPixels)) {
        jpeg_destroy_decompress(&info);
        return 1;
    }
    if (admission.Admit != nullptr &&
        !admission.Admit(admission.Context,
                         int64_t(info.image_width) * info.image_height * 3 + CoefficientBytes(info))) {
        jpeg_destroy_decompress(&info);
        return 2;
    }
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    if (info.output_components != 3) {
        std::snprintf(message, JMSG_LENGTH_MAX, "%s", "unsupported colour space");
        jpeg_destroy_decompress(&info);
        return -1;
    }
    out.Width = static_cast<int>(info.output_width);
    out.Height = static_cast<int>(info.output_height);
    out.Pixels.resize(static_cast<size_t>(out.Width) * static_cast<size_t>(out.Height) * 3u);
    const size_t stride = static_cast<size_t>(out.Width) * 3u;
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out.Pixels.data() + stride * info.output_scanline;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return 0;
}

// Into memory (`buffer`, `length`) or, with `file`, straight into the file.
int EncodeFrom(const RgbImage& image, int quality, unsigned char** buffer, unsigned long* length, char* message,
               FILE* file = nullptr)
{
    jpeg_compress_struct info;
    ErrorManager err;
    info.err = jpeg_std_error(&err.Base);
    err.Base.error_exit = &ExitOnError;
    err.Base.output_message = &Silent;
    if (setjmp(err.Jump)) {
        std::memcpy(message, err.Message, JMSG_LENGTH_MAX);
        jpeg_destroy_compress(&info);
        return -1;
    }
    jpeg_create_compress(&info);
    if (file != nullptr)
        jpeg_stdio_dest(&info, file);
    else
        jpeg_mem_dest(&info, buffer, length);
    info.image_width = static_cast<JDIMENSION>(image.Width);
    info.image_height = static_cast<JDIMENSION>(image.Height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    const size_t stride = static_cast<size_t>(image.Width) * 3u;
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<uint8_t*>(image.Pixels.data()) + stride * info.next_scanline;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return 0;
}

std::atomic<unsigned> g_tempCounter{0};

} // namespace

CMemoryBudget& RemoteScreenMemory()
{
    static CMemoryBudget budget(kDefaultRemoteScreenMemoryMiB * 1024 * 1024);
    return budget;
}

int64_t ReadRemoteScreenMemory(std::u16string_view configurationsIniPath)
{
    CIni ini;
    ini.SetFileName(configurationsIniPath);
    int64_t mib = ini.GetInt(u"General", u"RemoteScreenMemory", static_cast<int32_t>(kDefaultRemoteScreenMemoryMiB));
    if (mib <= 0)
        mib = kDefaultRemoteScreenMemoryMiB;
    return std::min<int64_t>(mib, 1024 * 1024) * 1024 * 1024;
}

int64_t JpegDecodeBytes(const uint8_t* data, size_t size)
{
    if (!data || size == 0)
        return -1;
    struct Context
    {
        int64_t Bytes = -1;
    } context;
    Admission admission;
    admission.Context = &context;
    admission.Admit = [](void* c, int64_t bytes) {
        static_cast<Context*>(c)->Bytes = bytes;
        return false;
    };
    char message[JMSG_LENGTH_MAX] = {};
    RgbImage image;
    DecodeInto(data, size, INT32_MAX, INT32_MAX, 0, image, message, admission);
    return context.Bytes;
}

bool DecodeJpeg(const uint8_t* data, size_t size, int maxWidth, int maxHeight, RgbImage& out, bool* refused,
                std::string* error, int64_t maxPixels)
{
    if (refused)
        *refused = false;
    if (!data || size == 0) {
        if (error)
            *error = "empty image";
        return false;
    }
    char message[JMSG_LENGTH_MAX] = {};
    RgbImage image;
    const int result = DecodeInto(data, size, maxWidth, maxHeight, maxPixels, image, message);
    if (result == 1) {
        if (refused)
            *refused = true;
        if (error)
            *error = "image larger than the screen";
        return false;
    }
    if (result != 0) {
        if (error)
            *error = message;
        return false;
    }
    out = std::move(image);
    return true;
}

bool EncodeJpeg(const RgbImage& image, int quality, std::string& out, std::string* error)
{
    if (image.Empty() || image.Pixels.size() != static_cast<size_t>(image.Width) * image.Height * 3u) {
        if (error)
            *error = "no image";
        return false;
    }
    unsigned char* buffer = nullptr;
    unsigned long length = 0;
    char message[JMSG_LENGTH_MAX] = {};
    const int result = EncodeFrom(image, std::clamp(quality, 1, 100), &buffer, &length, message);
    if (result == 0 && buffer)
        out.assign(reinterpret_cast<const char*>(buffer), length);
    std::free(buffer);
    if (result != 0 && error)
        *error = message;
    return result == 0;
}

void CScreenComposer::SetScreenSize(int width, int height)
{
    m_screenWidth = std::clamp(width, 0, m_limits.MaxSide);
    m_screenHeight = std::clamp(height, 0, m_limits.MaxSide);
    if (static_cast<int64_t>(m_screenWidth) * m_screenHeight > m_limits.MaxPixels) {
        m_screenWidth = 0;
        m_screenHeight = 0;
    }
}

ScreenResult CScreenComposer::Decode(const uint8_t* data, size_t size, int maxWidth, int maxHeight, RgbImage& image,
                                     CMemoryReservation& held)
{
    if (!data || size == 0)
        return ScreenResult::DecodeFailed;
    struct Context
    {
        CMemoryBudget* Budget;
        CMemoryReservation* Held;
    } context{m_budget, &held};
    Admission admission;
    if (m_budget != nullptr) {
        admission.Context = &context;
        admission.Admit = [](void* c, int64_t bytes) {
            auto* ctx = static_cast<Context*>(c);
            if (!ctx->Budget->TryTake(bytes, std::chrono::milliseconds(0)))
                return false;
            *ctx->Held = CMemoryReservation(*ctx->Budget, bytes);
            return true;
        };
    }
    char message[JMSG_LENGTH_MAX] = {};
    switch (DecodeInto(data, size, maxWidth, maxHeight, m_limits.MaxPixels, image, message, admission, m_limits.Stop)) {
    case 0:
        // What stays is the pixels; the decoder's coefficients are gone.
        held.Shrink(static_cast<int64_t>(image.Pixels.size()));
        return ScreenResult::Applied;
    case 1: return ScreenResult::Refused;
    case 2: return ScreenResult::NoRoom;
    default: held.Reset(); return ScreenResult::DecodeFailed;
    }
}

ScreenResult CScreenComposer::ApplyWhole(const uint8_t* data, size_t size)
{
    if (size > m_limits.MaxBytes)
        return ScreenResult::Refused;
    // A whole screen is the terminal's word on its size, whatever its header said: only the
    // bounds hold it.
    RgbImage image;
    CMemoryReservation held;
    const ScreenResult result = Decode(data, size, m_limits.MaxSide, m_limits.MaxSide, image, held);
    if (result != ScreenResult::Applied)
        return result;
    m_screen = std::move(image);
    m_held = std::move(held);
    return ScreenResult::Applied;
}

ScreenResult CScreenComposer::ApplyPartial(const uint8_t* data, size_t size, int x, int yOnScreen)
{
    if (size > m_limits.MaxBytes)
        return ScreenResult::Refused;
    if (m_screen.Empty())
        return ScreenResult::NoScreen;
    RgbImage part;
    CMemoryReservation held;
    const int maxWidth = std::max(m_screenWidth, m_screen.Width);
    const int maxHeight = std::max(m_screenHeight, m_screen.Height);
    const ScreenResult decoded = Decode(data, size, maxWidth, maxHeight, part, held);
    if (decoded != ScreenResult::Applied)
        return decoded;
    // Row y counts from the top of a screen of the announced height whose bottom is the held
    // screen's bottom: the two differ after a whole screen of another size than its header.
    const int64_t y = static_cast<int64_t>(yOnScreen) + m_screen.Height - m_screenHeight;
    // Only the overlap with the held screen is copied; 64-bit sums keep huge offsets from wrapping.
    const int64_t left = std::max<int64_t>(0, x);
    const int64_t top = std::max<int64_t>(0, y);
    const int64_t right = std::min<int64_t>(m_screen.Width, static_cast<int64_t>(x) + part.Width);
    const int64_t bottom = std::min<int64_t>(m_screen.Height, y + part.Height);
    for (int64_t row = top; row < bottom; ++row) {
        const size_t source = (static_cast<size_t>(row - y) * part.Width + static_cast<size_t>(left - x)) * 3u;
        const size_t target = (static_cast<size_t>(row) * m_screen.Width + static_cast<size_t>(left)) * 3u;
        if (right > left)
            std::memcpy(m_screen.Pixels.data() + target, part.Pixels.data() + source,
                        static_cast<size_t>(right - left) * 3u);
    }
    return ScreenResult::Applied;
}

bool CScreenComposer::Save(const std::string& path, int quality) const
{
    if (m_screen.Empty() || m_screen.Pixels.size() != static_cast<size_t>(m_screen.Width) * m_screen.Height * 3u)
        return false;
    // The folder is reached without following a link planted where the operator's group writes,
    // and the file is made and renamed relative to it: nothing lands beyond such a link.
    FilePlace place;
    if (!place.Open(path, false))
        return false;
    const std::string& name = place.Name();
    // A name the operator's program never takes for a screen file.
    const std::string temp = "." + name + "." + std::to_string(::getpid()) + "." +
                             std::to_string(g_tempCounter.fetch_add(1)) + ".part";
    const int fd = ::openat(place.Folder(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0)
        return false;
    FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        ::unlinkat(place.Folder(), temp.c_str(), 0);
        errno = error;
        return false;
    }
    // No fsync: the file lives for one run; what matters is that a reader sees a whole image.
    char message[JMSG_LENGTH_MAX] = {};
    const bool written = EncodeFrom(m_screen, std::clamp(quality, 1, 100), nullptr, nullptr, message, file) == 0 &&
                         std::fflush(file) == 0 && !std::ferror(file);
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed || ::renameat(place.Folder(), temp.c_str(), place.Folder(), name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(place.Folder(), temp.c_str(), 0);
        errno = error;
        return false;
    }
    return true;
}

} // namespace tess
