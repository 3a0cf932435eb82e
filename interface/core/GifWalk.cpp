#include "interface/core/GifWalk.h"

namespace tess
{
namespace
{

enum class BlockKind
{
    Application,
    Comment,
    Control,
    PlainText,
    Image,
    Trailer,
    Unknown
};

uint16_t Read16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

BlockKind KindAt(const uint8_t* data, size_t size, size_t offset)
{
    if (offset >= size)
    {
        return BlockKind::Unknown;
    }
    switch (data[offset])
    {
    case 0x2C:
        return BlockKind::Image;
    case 0x3B:
        return BlockKind::Trailer;
    case 0x21:
        if (offset + 1 >= size)
        {
            return BlockKind::Unknown;
        }
        switch (data[offset + 1])
        {
        case 0xFF:
            return BlockKind::Application;
        case 0xFE:
            return BlockKind::Comment;
        case 0xF9:
            return BlockKind::Control;
        case 0x01:
            return BlockKind::PlainText;
        default:
            return BlockKind::Unknown;
        }
    default:
        return BlockKind::Unknown;
    }
}

// Length of the data sub-blocks at offset, the final zero byte included; 0 when they run past
// the end.
size_t SubBlocksLength(const uint8_t* data, size_t size, size_t offset)
{
    size_t position = offset;
    while (position < size)
    {
        const size_t length = data[position];
        if (length == 0)
        {
            return position + 1 - offset;
        }
        position += length + 1;
    }
    return 0;
}

size_t ColorTableBytes(uint8_t packed)
{
    return (packed & 0x80) != 0 ? 3u * (2u << (packed & 7)) : 0u;
}

// Length of a block of a kind whose fixed head is `head` bytes followed by sub-blocks.
size_t WithSubBlocks(const uint8_t* data, size_t size, size_t offset, size_t head)
{
    if (head > size - offset)
    {
        return 0;
    }
    const size_t tail = SubBlocksLength(data, size, offset + head);
    return tail == 0 ? 0 : head + tail;
}

class Walker
{
  public:
    Walker(const uint8_t* data, size_t size, const GifScreen& screen)
        : m_data(data), m_size(size), m_screen(screen), m_offset(13 + static_cast<size_t>(screen.colorTableSize))
    {
    }

    bool Skip()
    {
        const size_t length = GifBlockLength(m_data, m_size, m_offset);
        if (length == 0)
        {
            return false;
        }
        m_offset += length;
        return true;
    }

    // One displayable block: the frame's stream when `stream` is given.
    bool Next(GifFrameStream* stream)
    {
        if (m_offset > m_size)
        {
            return false;
        }
        uint32_t disposal = 0;
        uint32_t delay = kGifNoDelay;
        BlockKind kind = KindAt(m_data, m_size, m_offset);
        while (kind == BlockKind::Application || kind == BlockKind::Comment)
        {
            if (!Skip())
            {
                return false;
            }
            kind = KindAt(m_data, m_size, m_offset);
        }
        if (kind != BlockKind::Control && kind != BlockKind::Image && kind != BlockKind::PlainText)
        {
            return false;
        }
        const size_t start = m_offset;
        if (GifBlockLength(m_data, m_size, start) == 0)
        {
            return false;
        }
        if (kind == BlockKind::Control)
        {
            delay = Read16(m_data + start + 4);
            disposal = (m_data[start + 3] >> 2) & 7u;
            if (!Skip())
            {
                return false;
            }
            kind = KindAt(m_data, m_size, m_offset);
            while (kind != BlockKind::Image && kind != BlockKind::PlainText)
            {
                if (kind == BlockKind::Trailer || kind == BlockKind::Unknown || !Skip())
                {
                    return false;
                }
                kind = KindAt(m_data, m_size, m_offset);
            }
        }
        const size_t imageStart = m_offset;
        if (!Skip())
        {
            return false;
        }
        if (stream == nullptr)
        {
            return true;
        }
        if (kind == BlockKind::Image)
        {
            m_left = Read16(m_data + imageStart + 1);
            m_top = Read16(m_data + imageStart + 3);
            m_width = Read16(m_data + imageStart + 5);
            m_height = Read16(m_data + imageStart + 7);
        }
        // A plain-text block keeps the previous frame's place; decoders refuse such a stream.
        stream->left = m_left;
        stream->top = m_top;
        stream->width = m_width;
        stream->height = m_height;
        stream->delay = delay;
        stream->disposal = disposal;
        const size_t head = 13 + static_cast<size_t>(m_screen.colorTableSize);
        stream->bytes.clear();
        stream->bytes.reserve(head + (m_offset - start) + 1);
        stream->bytes.insert(stream->bytes.end(), m_data, m_data + head);
        stream->bytes.insert(stream->bytes.end(), m_data + start, m_data + m_offset);
        stream->bytes.push_back(0x3B);
        return true;
    }

  private:
    const uint8_t* m_data;
    size_t m_size;
    GifScreen m_screen;
    size_t m_offset;
    int32_t m_left = 0;
    int32_t m_top = 0;
    int32_t m_width = 0;
    int32_t m_height = 0;
};

} // namespace

bool IsGifData(const uint8_t* data, size_t size)
{
    return size >= 3 && data[0] == 'G' && data[1] == 'I' && data[2] == 'F';
}

bool ReadGifScreen(const uint8_t* data, size_t size, GifScreen& screen)
{
    if (!IsGifData(data, size) || size < 13)
    {
        return false;
    }
    screen.width = Read16(data + 6);
    screen.height = Read16(data + 8);
    screen.colorTableSize = static_cast<int32_t>(ColorTableBytes(data[10]));
    if (size - 13 < static_cast<size_t>(screen.colorTableSize))
    {
        return false;
    }
    return screen.width > 0 && screen.height > 0 && screen.width <= kGifMaxSide && screen.height <= kGifMaxSide;
}

size_t GifBlockLength(const uint8_t* data, size_t size, size_t offset)
{
    size_t length = 0;
    switch (KindAt(data, size, offset))
    {
    case BlockKind::Application:
        length = WithSubBlocks(data, size, offset, 14);
        break;
    case BlockKind::Comment:
        length = WithSubBlocks(data, size, offset, 2);
        break;
    case BlockKind::Control:
        length = 8;
        break;
    case BlockKind::PlainText:
        length = WithSubBlocks(data, size, offset, 15);
        break;
    case BlockKind::Image:
        if (size - offset < 10)
        {
            return 0;
        }
        length = WithSubBlocks(data, size, offset, 11 + ColorTableBytes(data[offset + 9]));
        break;
    case BlockKind::Trailer:
        length = 1;
        break;
    case BlockKind::Unknown:
        return 0;
    }
    return length <= size - offset ? length : 0;
}

size_t CountGifBlocks(const uint8_t* data, size_t size, const GifScreen& screen)
{
    Walker walker(data, size, screen);
    size_t count = 0;
    while (walker.Next(nullptr))
    {
        ++count;
    }
    return count;
}

std::vector<GifFrameStream> CutGifFrames(const uint8_t* data, size_t size, const GifScreen& screen, size_t maxFrames)
{
    std::vector<GifFrameStream> frames;
    Walker walker(data, size, screen);
    GifFrameStream stream;
    while (frames.size() < maxFrames && walker.Next(&stream))
    {
        frames.push_back(std::move(stream));
        stream = GifFrameStream{};
    }
    return frames;
}

} // namespace tess
