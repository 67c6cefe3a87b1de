/*
 * Turns a fixed list of songs into a gapless playlist for a given day, and supplies the songs
 * themselves, either encoded and cached or read from a folder. Slots are picked by hashing the day
 * and slot numbers, so no playlist is stored: looking up an item by its id rebuilds the whole day
 * and takes the slot out of it. The constructor's checks are what let the day builder divide and
 * search without guards of its own. The order of the songs matters, because the hash selects a
 * position in the list.
 */
#include "catalog.h"

#include "songgenerator.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace localservice {

namespace {

// Unsigned arithmetic wraps by definition, which the mixing relies on. Changing a constant would
// change the picks while the ids stay the same, so an id handed out earlier would resolve to a
// different song.
uint64_t mix(uint64_t a, uint64_t b) {
    // splitmix64 of the pair: stable across runs and platforms.
    uint64_t z = a * 0x9e3779b97f4a7c15ULL + b + 0x632be59bd9b4e019ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::string jsonString(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + '"';
}

std::shared_ptr<const std::string> readFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::make_shared<const std::string>(std::move(bytes).str());
}

// Local midnight at the start of 2 April 1971, where the days count from.
int64_t eraStartMs() {
    std::tm eraTime{};
    eraTime.tm_year = 71;
    eraTime.tm_mon = 3;
    eraTime.tm_mday = 2;
    // A negative value makes mktime work out whether daylight saving applies on that date.
    eraTime.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&eraTime)) * 1000;
}

// Accepts only text that is a number from end to end. Empty text, trailing characters and values
// that overflow int64_t all give false; a leading minus is allowed.
bool parseInt(std::string_view text, int64_t &value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

} // namespace

Schedule::Schedule(std::vector<Song> songs, int revision, std::vector<HeldBackSong> heldBack)
    : m_songs(std::move(songs))
    , m_revision(revision)
    , m_heldBack(std::move(heldBack)) {
    if (m_songs.empty())
        throw std::invalid_argument("a schedule needs at least one song");
    for (const Song &song : m_songs) {
        // The day builder takes a remainder by durationMs / 2000, which would be zero for 1999 ms.
        if (song.durationMs < 2000)
            throw std::invalid_argument("song " + song.id + " is shorter than two seconds");
    }
    for (const HeldBackSong &held : m_heldBack) {
        if (!findSong(held.songID))
            throw std::invalid_argument("held-back song " + held.songID +
                                        " is not in the catalogue");
    }
    // With fewer held-back entries than songs, at least one song is free at any time, so the
    // search for a replacement in day() always ends.
    if (m_heldBack.size() >= m_songs.size())
        throw std::invalid_argument("a schedule needs a song that is not held back");
}

// The comparison is strict: a slot beginning exactly at firstSlotAtMs may already play the song.
bool Schedule::isHeldAt(const std::string &songID, int64_t beginMs) const {
    return std::any_of(m_heldBack.begin(), m_heldBack.end(), [&](const HeldBackSong &held) {
        return held.songID == songID && beginMs < held.firstSlotAtMs;
    });
}

std::vector<ScheduleItem> Schedule::day(int64_t day) const {
    const int64_t dayStart = dayStartMs(day);
    // The slot before this day's first is the last of the day before; its begin matters only
    // when a held-back song is due between the two.
    int64_t previousBegin = dayStart - 1;
    // This recurses into the day before only if a song came due during it, and so stops at the
    // first earlier day without one. If that day's last slot began after the due time, the song
    // has already had its slot there and is not forced again here.
    if (std::any_of(m_heldBack.begin(), m_heldBack.end(), [&](const HeldBackSong &held) {
            return held.firstSlotAtMs > dayStart - DayMs && held.firstSlotAtMs <= dayStart;
        }))
        previousBegin = dayStartMs(day - 1) + this->day(day - 1).back().dayMS;

    std::vector<ScheduleItem> items;
    int64_t dayMS = 0;
    for (uint64_t slot = 0; dayMS < DayMs; ++slot) {
        const uint64_t hash = mix(static_cast<uint64_t>(day), slot);
        const int64_t begin = dayStart + dayMS;
        const Song *picked = &m_songs[hash % m_songs.size()];
        // Steps to the following songs, wrapping around the list, until one is not held back at
        // this time.
        for (size_t next = 1; isHeldAt(picked->id, begin); ++next)
            picked = &m_songs[(hash + next) % m_songs.size()];
        // The first slot beginning at or after a song's due time goes to that song, whatever the
        // hash chose. If two come due between the same two slots, the earlier in the list takes it
        // and the other merely joins the normal picks.
        for (const HeldBackSong &held : m_heldBack) {
            if (previousBegin < held.firstSlotAtMs && held.firstSlotAtMs <= begin) {
                picked = findSong(held.songID);
                break;
            }
        }
        previousBegin = begin;
        const Song &song = *picked;
        ScheduleItem item;
        item.day = day;
        item.id = "r" + std::to_string(m_revision) + "-d" + std::to_string(day) + "-s" +
                  std::to_string(slot);
        item.songID = song.id;
        item.size = static_cast<int64_t>(song.mp3 ? song.mp3->size() : 0);
        item.duration = song.durationMs;
        // Slots 3, 7, 11 and so on start partway in, at a whole second within the first half. A
        // song of 150,000 ms gives 75 choices, 0 to 74,000 ms.
        item.from = slot % 4 == 3
                        ? static_cast<int64_t>((hash >> 20) %
                                               static_cast<uint64_t>(song.durationMs / 2000)) *
                              1000
                        : 0;
        // Cuts the last item at the end of the day: with 60,000 ms left, a longer song starting at
        // 0 gets to = 60,000. The dayMS total then lands exactly on DayMs and the loop ends.
        item.to = std::min(song.durationMs, item.from + (DayMs - dayMS));
        item.dayMS = dayMS;
        dayMS += item.to - item.from;
        items.push_back(std::move(item));
    }
    return items;
}

// Reverses the id format built in day(), such as r1-d200-s7. Malformed ids, another revision and
// slots beyond the day's last give nullopt.
std::optional<ScheduleItem> Schedule::findItem(const std::string &playlistID) const {
    const std::string_view id = playlistID;
    const size_t d = id.find("-d");
    const size_t s = id.find("-s", d == std::string_view::npos ? 0 : d);
    int64_t revision = 0;
    int64_t day = 0;
    int64_t slot = 0;
    if (id.empty() || id[0] != 'r' || d == std::string_view::npos || s == std::string_view::npos ||
        !parseInt(id.substr(1, d - 1), revision) || !parseInt(id.substr(d + 2, s - d - 2), day) ||
        !parseInt(id.substr(s + 2), slot) || revision != m_revision || slot < 0)
        return std::nullopt;
    // The local variable day hides the method, hence this->.
    std::vector<ScheduleItem> items = this->day(day);
    if (static_cast<size_t>(slot) >= items.size())
        return std::nullopt;
    return std::move(items[static_cast<size_t>(slot)]);
}

// The pointer refers into m_songs and is valid only as long as that vector is; null means no such
// song.
const Song *Schedule::findSong(const std::string &songID) const {
    const auto it = std::find_if(m_songs.begin(), m_songs.end(),
                                 [&](const Song &song) { return song.id == songID; });
    return it == m_songs.end() ? nullptr : &*it;
}

std::string toJson(const std::vector<ScheduleItem> &items) {
    std::string out = "[";
    for (const ScheduleItem &item : items) {
        // More than the opening bracket means an item has been written, so a comma is due. An
        // empty list gives [].
        if (out.size() > 1)
            out += ',';
        out += "{\"day\":" + std::to_string(item.day) + ",\"id\":" + jsonString(item.id) +
               ",\"songID\":" + jsonString(item.songID) + ",\"size\":" + std::to_string(item.size) +
               ",\"from\":" + std::to_string(item.from) + ",\"to\":" + std::to_string(item.to) +
               ",\"duration\":" + std::to_string(item.duration) +
               ",\"dayMS\":" + std::to_string(item.dayMS) + "}";
    }
    return out + "]";
}

std::vector<int> defaultSongDurationsMs() {
    return {150'000, 180'000, 210'000, 240'000, 135'000};
}

std::vector<Song> generatedSongs(const std::vector<int> &durationsMs,
                                 const std::filesystem::path &cacheDir) {
    std::vector<Song> songs;
    for (size_t k = 0; k < durationsMs.size(); ++k) {
        const int index = static_cast<int>(k);
        Song song;
        song.id = songgen::songID(index);
        song.durationMs = durationsMs[k];
        // The name carries every input of the encoding, so a stale cache is never reused.
        const std::string name = song.id + "-" + std::to_string(durationsMs[k]) + "ms-" +
                                 std::to_string(songgen::SampleRate) + "hz-" +
                                 std::to_string(songgen::BitrateKbps) + "k.mp3";
        // An empty cacheDir turns caching off. Joining it with the name would instead give a file
        // in the working directory.
        const std::filesystem::path cached = cacheDir.empty() ? cacheDir : cacheDir / name;
        if (!cached.empty() && std::filesystem::exists(cached)) {
            song.mp3 = readFile(cached);
        } else {
            song.mp3 =
                std::make_shared<const std::string>(songgen::encodeSong(index, durationsMs[k]));
            if (!cached.empty()) {
                std::filesystem::create_directories(cacheDir);
                // Written under another name and renamed once the temporary stream has closed, so
                // an interrupted write is not found as a cached song on the next run.
                const std::filesystem::path partial = cached.string() + ".partial";
                std::ofstream(partial, std::ios::binary) << *song.mp3;
                std::filesystem::rename(partial, cached);
            }
        }
        songs.push_back(std::move(song));
    }
    return songs;
}

std::vector<Song> songsFromFolder(const std::filesystem::path &folder) {
    std::vector<Song> songs;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".mp3")
            continue;
        Song song;
        song.id = entry.path().stem().string();
        song.mp3 = readFile(entry.path());
        song.durationMs = songgen::mp3DurationMs(*song.mp3);
        // Shorter songs are dropped here because the Schedule constructor throws on them.
        if (song.durationMs >= 2000)
            songs.push_back(std::move(song));
    }
    // Directory order is unspecified, and the schedule picks by position, so sorting keeps the
    // picks the same from run to run.
    std::sort(songs.begin(), songs.end(), [](const Song &a, const Song &b) { return a.id < b.id; });
    return songs;
}

int64_t dayIndex(int64_t unixMs) {
    return (unixMs - eraStartMs()) / DayMs;
}

// Day 0 begins at the era start and each day is DayMs long, so dayIndex(dayStartMs(n)) gives n
// back.
int64_t dayStartMs(int64_t day) {
    return eraStartMs() + day * DayMs;
}

} // namespace localservice
