#include "services/songbody.h"

namespace {

bool startsWithId3Tag(const QByteArray &body) {
    // "ID3", a major version byte below 0xFF, a revision byte, flags, then the size.
    return body.size() >= 10 && body.startsWith("ID3") && static_cast<quint8>(body[3]) != 0xff &&
           static_cast<quint8>(body[4]) != 0xff;
}

bool startsWithMpegAudioFrame(const QByteArray &body) {
    if (body.size() < 4)
        return false;
    const auto byte = [&body](int i) {
        return static_cast<quint8>(body[i]);
    };
    // Eleven set bits of frame sync, then version, layer, bit rate and sample rate: each of
    // these has one value that no frame may carry.
    if (byte(0) != 0xff || (byte(1) & 0xe0) != 0xe0)
        return false;
    const int version = (byte(1) >> 3) & 0x3;
    const int layer = (byte(1) >> 1) & 0x3;
    const int bitRate = byte(2) >> 4;
    const int sampleRate = (byte(2) >> 2) & 0x3;
    return version != 0x1 && layer != 0x0 && bitRate != 0xf && sampleRate != 0x3;
}

} // namespace

std::optional<QString> SongBody::problem(const QByteArray &body,
                                         std::optional<qint64> announcedBytes, bool encoded) {
    return problem(body, body.size(), announcedBytes, encoded);
}

std::optional<QString> SongBody::problem(const QByteArray &head, qint64 size,
                                         std::optional<qint64> announcedBytes, bool encoded) {
    const QByteArray &body = head;
    if (size <= 0 || body.isEmpty())
        return QStringLiteral("the body is empty");
    if (announcedBytes && !encoded && size < *announcedBytes)
        return QStringLiteral("the body has %1 of the %2 bytes announced")
            .arg(size)
            .arg(*announcedBytes);
    if (!startsWithId3Tag(body) && !startsWithMpegAudioFrame(body))
        return QStringLiteral("the body is not MPEG audio (it starts with \"%1\")")
            .arg(QString::fromLatin1(body.left(16).toPercentEncoding(" <>/=!\"'")));
    return std::nullopt;
}
