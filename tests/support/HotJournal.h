// A rollback journal SQLite takes as hot for a database of `pages` pages of `pageSize` bytes: a
// header that ends the rollback at once, then a super-journal name, so that SQLite reads and
// deletes the file it names once the rollback is done, as it does after a commit across databases.
#pragma once

#include <cstdint>
#include <string>

namespace tess::test
{

inline std::string HotJournalNaming(const std::string& superJournal, std::uint32_t pages, std::uint32_t pageSize)
{
    const auto be32 = [](std::string& out, std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>((v >> shift) & 0xFF));
    };
    const std::string magic("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
    std::string journal = magic;
    for (std::uint32_t v : {0u, 0u, pages, 512u, pageSize})
        be32(journal, v);
    journal.resize(512, '\0');
    be32(journal, 0x40000000u / pageSize + 1); // the page of the pending byte
    journal += superJournal;
    be32(journal, static_cast<std::uint32_t>(superJournal.size()));
    std::uint32_t sum = 0;
    for (unsigned char c : superJournal)
        sum += c;
    be32(journal, sum);
    journal += magic;
    return journal;
}

} // namespace tess::test
