#pragma once

// The music that the local service hands out and the day schedules it composes from it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace localservice {

constexpr int64_t DayMs = 86'400'000;

/// One song of the catalogue.
struct Song {
    std::string id;                         ///< plain file name stem, e.g. "tone0"
    std::shared_ptr<const std::string> mp3; ///< the file's bytes
    int64_t durationMs = 0;
};

/// One slot of a day schedule, with the members the player reads.
struct ScheduleItem {
    int64_t day = 0;
    std::string id;
    std::string songID;
    int64_t size = 0;
    int64_t from = 0;
    int64_t to = 0;
    int64_t duration = 0;
    int64_t dayMS = 0;
};

/// A song that the schedule keeps back until a moment: no slot that begins before firstSlotAtMs
/// (wall clock, ms since the Unix epoch) plays it, and the first slot that begins at or after it
/// does, whatever the mix would pick. Moments of two held-back songs should lie more than a slot
/// apart: of two songs due in the same slot only the first listed plays there.
struct HeldBackSong {
    std::string songID;
    int64_t firstSlotAtMs = 0;
};

/// Day schedules, the same for a given day, catalogue and revision every time.
///
/// Slots follow each other without gaps from dayMS 0 to the end of the day. Slot i of day d
/// plays song (mix(d, i) mod n); every fourth slot (i mod 4 == 3) starts inside its song at a
/// whole second in its first half, all others play the song from 0. The last slot is cut at the
/// end of the day. Slot ids read "r<revision>-d<day>-s<i>", unique across days and revisions.
/// A held-back song gives its slots before its moment to the songs after it in the catalogue.
class Schedule {
public:
    explicit Schedule(std::vector<Song> songs, int revision = 1,
                      std::vector<HeldBackSong> heldBack = {});

    const std::vector<Song> &songs() const { return m_songs; }
    int revision() const { return m_revision; }
    const std::vector<HeldBackSong> &heldBack() const { return m_heldBack; }

    std::vector<ScheduleItem> day(int64_t day) const;
    /// The slot a playlist id names, when it belongs to this revision.
    std::optional<ScheduleItem> findItem(const std::string &playlistID) const;
    const Song *findSong(const std::string &songID) const;

private:
    /// Whether a held-back song may not yet play in a slot that begins at this moment.
    bool isHeldAt(const std::string &songID, int64_t beginMs) const;

    std::vector<Song> m_songs;
    int m_revision;
    std::vector<HeldBackSong> m_heldBack;
};

/// JSON array of the items, members in the player's order.
std::string toJson(const std::vector<ScheduleItem> &items);

/// Durations (ms) of the songs that the service program generates when it has none given.
std::vector<int> defaultSongDurationsMs();

/// Generated tone songs (see songgenerator.h), read from cacheDir when an earlier run left them
/// there, else encoded and stored there (cacheDir may be empty: nothing is cached).
std::vector<Song> generatedSongs(const std::vector<int> &durationsMs,
                                 const std::filesystem::path &cacheDir = {});

/// Every *.mp3 of a folder; the song id is the file name without ".mp3".
std::vector<Song> songsFromFolder(const std::filesystem::path &folder);

/// Day index of an instant (ms since the Unix epoch) as the player counts it: whole days since
/// local midnight at the start of 2 April 1971.
int64_t dayIndex(int64_t unixMs);
/// Wall clock (ms since the Unix epoch) at which a day of dayIndex begins.
int64_t dayStartMs(int64_t day);

} // namespace localservice
