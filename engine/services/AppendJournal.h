// Appends (store mode "A") that are never doubled by a terminal's resend. A terminal sends a
// file again when it did not hear its "06" "OK"; an append that stays without that "06" would
// then be added twice. So before the bytes are added, a record of the target (device, inode)
// and its length goes durably into the journal folder; once "06" "OK" is out the record goes,
// and when it cannot go out the target is cut back to that length. A record that a killed
// engine left is undone at the next start, before any session runs.
//
//     CPendingAppend pending;
//     if (pending.Begin(journalFolder, target, fd, length)) { /* append, fsync */ }
//     session.SendCode(u"06", u"OK", 0) ? pending.Keep() : pending.Undo();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tess
{

// The journal folder below the engine's Log folder.
std::u16string AppendJournalFolder(std::u16string_view logFolder);

// One append in flight. Owns the target's descriptor (and so its lock) from Begin to Keep or
// Undo; a pending append that is dropped undecided is undone.
class CPendingAppend
{
public:
    CPendingAppend() = default;
    ~CPendingAppend();
    CPendingAppend(const CPendingAppend&) = delete;
    CPendingAppend& operator=(const CPendingAppend&) = delete;
    CPendingAppend(CPendingAppend&& other) noexcept;
    CPendingAppend& operator=(CPendingAppend&& other) noexcept;

    // Records `target` (open as `fd`, which this object takes over) at `length`, on the disk
    // before it returns; an empty `journalFolder` keeps no record (nothing to undo after a
    // crash). False (errno set, fd still taken) when the record cannot be written.
    bool Begin(std::u16string_view journalFolder, std::u16string_view target, int fd, int64_t length);
    bool Pending() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    // The addition stays: the record goes, the target is released.
    void Keep();
    // The addition goes: the target is cut back to its length at Begin, then the record goes.
    // False when the target could not be cut back (the record then stays for the next start).
    bool Undo();

private:
    void Release();

    int fd_ = -1;
    int64_t length_ = 0;
    std::string record_;
    std::string folder_;
};

// Undoes every append a record names: the target is cut back to its recorded length when the
// name still names the recorded file and it is longer. Records go once handled; records not
// written by this user are removed unread. Returns the number of targets cut back.
int RestorePendingAppends(std::u16string_view journalFolder);

} // namespace tess
