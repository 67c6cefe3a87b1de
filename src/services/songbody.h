#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

/// Whether a downloaded body can be a song: a misconfigured server or proxy answers 200 with an
/// empty body, a cut-off one or an HTML page, and such a file would count as cached music and
/// then fail to play when its slot comes.
namespace SongBody {

/// Why the body is not taken as a song; none when it is. A body is refused when it is empty,
/// when it is shorter than the answer announced (unless the announced length counts encoded
/// bytes), or when it starts with neither an ID3 tag nor an MPEG audio frame header.
std::optional<QString> problem(const QByteArray &body, std::optional<qint64> announcedBytes,
                               bool encoded = false);
/// The same for a body that went to a file: its first bytes and its whole length.
std::optional<QString> problem(const QByteArray &head, qint64 size,
                               std::optional<qint64> announcedBytes, bool encoded);

} // namespace SongBody
