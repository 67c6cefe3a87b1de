#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <cstddef>
#include <stdexcept>

/// JSON text that could not be read, or a value of the wrong shape.
class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// JSON reading that keeps how numbers were written.
///
/// Qt's own parser turns 1000.0 into the integer 1000, but stored records and service answers
/// must reject integers written with a fraction or an exponent. Values come back as QVariant:
/// objects as QVariantMap, arrays as QVariantList, strings as QString, true/false as bool, null as
/// std::nullptr_t, numbers written as plain integers that fit 64 bits as qint64, every other
/// number as double.
namespace json {

/// Deepest nesting of arrays and objects that parse accepts (the top value counts as one).
inline constexpr std::size_t MaxDepth = 64;

/// Parses a whole JSON text (any value at the top, surrounded only by white space).
/// Throws JsonError when the text is not valid JSON (invalid UTF-8 included), nests deeper than
/// MaxDepth or holds a number beyond the range of a double. Safe to call from any thread.
QVariant parse(QByteArrayView text);

bool isNull(const QVariant &value);
bool isInteger(const QVariant &value);

/// Reads a required integer member: throws JsonError when it is missing, null, written with a
/// fraction or exponent, or of another type.
qint64 requireInteger(const QVariantMap &object, const QString &key);
/// Reads a required string member; throws JsonError when it is missing, null or not a string.
QString requireString(const QVariantMap &object, const QString &key);

/// Writes a string as a JSON string literal, quotes included.
QByteArray quote(const QString &text);

} // namespace json
