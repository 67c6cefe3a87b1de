#include "common/json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <cctype>
#include <charconv>
#include <cstring>

namespace {

class Reader {
public:
    explicit Reader(QByteArrayView text)
        : m_text(text) {}

    QVariant document() {
        QVariant value = readValue(0);
        skipSpace();
        if (m_pos != m_text.size())
            fail("unexpected text after the value");
        return value;
    }

private:
    static constexpr int MaxDepth = 256;

    [[noreturn]] void fail(const char *what) const {
        throw JsonError(QStringLiteral("invalid JSON at offset %1: %2")
                            .arg(m_pos)
                            .arg(QLatin1String(what))
                            .toStdString());
    }

    void skipSpace() {
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                break;
            ++m_pos;
        }
    }

    char peek() const { return m_pos < m_text.size() ? m_text[m_pos] : '\0'; }

    void expectWord(const char *word) {
        const QByteArrayView w(word);
        if (!m_text.sliced(m_pos).startsWith(w))
            fail("unknown literal");
        m_pos += w.size();
    }

    QVariant readValue(int depth) {
        if (depth > MaxDepth)
            fail("nested too deeply");
        skipSpace();
        switch (peek()) {
        case '{':
            return readObject(depth);
        case '[':
            return readArray(depth);
        case '"':
            return readString();
        case 't':
            expectWord("true");
            return true;
        case 'f':
            expectWord("false");
            return false;
        case 'n':
            expectWord("null");
            return QVariant::fromValue(nullptr);
        default:
            return readNumber();
        }
    }

    QVariant readObject(int depth) {
        ++m_pos; // '{'
        QVariantMap object;
        skipSpace();
        if (peek() == '}') {
            ++m_pos;
            return object;
        }
        for (;;) {
            skipSpace();
            if (peek() != '"')
                fail("expected a member name");
            const QString key = readString();
            skipSpace();
            if (peek() != ':')
                fail("expected ':'");
            ++m_pos;
            object.insert(key, readValue(depth + 1));
            skipSpace();
            if (peek() == ',') {
                ++m_pos;
                continue;
            }
            if (peek() == '}') {
                ++m_pos;
                return object;
            }
            fail("expected ',' or '}'");
        }
    }

    QVariant readArray(int depth) {
        ++m_pos; // '['
        QVariantList array;
        skipSpace();
        if (peek() == ']') {
            ++m_pos;
            return array;
        }
        for (;;) {
            array.append(readValue(depth + 1));
            skipSpace();
            if (peek() == ',') {
                ++m_pos;
                continue;
            }
            if (peek() == ']') {
                ++m_pos;
                return array;
            }
            fail("expected ',' or ']'");
        }
    }

    // Qt's parser lets unknown escapes through; JSON allows only these.
    void skipEscape() {
        ++m_pos; // '\\'
        const char c = peek();
        if (c == 'u') {
            for (int i = 1; i <= 4; ++i) {
                if (!std::isxdigit(static_cast<unsigned char>(
                        m_pos + i < m_text.size() ? m_text[m_pos + i] : 'x')))
                    fail("invalid \\u escape");
            }
            m_pos += 5;
            return;
        }
        if (!c || !std::strchr("\"\\/bfnrt", c))
            fail("invalid escape");
        ++m_pos;
    }

    QString readString() {
        // Find the closing quote, then let Qt decode escapes and UTF-8 of the literal alone.
        const qsizetype start = m_pos;
        ++m_pos;
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            if (c == '\\') {
                skipEscape();
                continue;
            }
            if (c == '"')
                break;
            if (static_cast<unsigned char>(c) < 0x20)
                fail("control character in string");
            ++m_pos;
        }
        if (m_pos >= m_text.size())
            fail("unterminated string");
        ++m_pos;
        QByteArray wrapped;
        wrapped.reserve(m_pos - start + 2);
        wrapped.append('[').append(m_text.sliced(start, m_pos - start)).append(']');
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(wrapped, &error);
        if (error.error != QJsonParseError::NoError)
            fail("invalid string");
        return doc.array().at(0).toString();
    }

    QVariant readNumber() {
        const qsizetype start = m_pos;
        bool integral = true;
        if (peek() == '-')
            ++m_pos;
        if (peek() == '0') {
            ++m_pos;
        } else if (peek() >= '1' && peek() <= '9') {
            while (peek() >= '0' && peek() <= '9')
                ++m_pos;
        } else {
            fail("unexpected character");
        }
        if (peek() == '.') {
            integral = false;
            ++m_pos;
            if (!(peek() >= '0' && peek() <= '9'))
                fail("digit expected after '.'");
            while (peek() >= '0' && peek() <= '9')
                ++m_pos;
        }
        if (peek() == 'e' || peek() == 'E') {
            integral = false;
            ++m_pos;
            if (peek() == '+' || peek() == '-')
                ++m_pos;
            if (!(peek() >= '0' && peek() <= '9'))
                fail("digit expected in exponent");
            while (peek() >= '0' && peek() <= '9')
                ++m_pos;
        }
        const QByteArrayView lexeme = m_text.sliced(start, m_pos - start);
        if (integral) {
            qint64 value = 0;
            const auto [end, ec] = std::from_chars(lexeme.begin(), lexeme.end(), value);
            if (ec == std::errc() && end == lexeme.end())
                return QVariant::fromValue<qint64>(value);
            // Too large for 64 bits: still a valid JSON number, kept as a real number.
        }
        bool ok = false;
        const double value = QByteArray(lexeme.data(), lexeme.size()).toDouble(&ok);
        if (!ok)
            fail("number out of range");
        return value;
    }

    QByteArrayView m_text;
    qsizetype m_pos = 0;
};

} // namespace

namespace json {

QVariant parse(QByteArrayView text) {
    return Reader(text).document();
}

bool isNull(const QVariant &value) {
    return !value.isValid() || value.typeId() == QMetaType::Nullptr;
}

bool isInteger(const QVariant &value) {
    return value.typeId() == QMetaType::LongLong;
}

qint64 requireInteger(const QVariantMap &object, const QString &key) {
    const auto it = object.constFind(key);
    if (it == object.cend() || !isInteger(*it))
        throw JsonError(QStringLiteral("member \"%1\" must be an integer").arg(key).toStdString());
    return it->toLongLong();
}

QString requireString(const QVariantMap &object, const QString &key) {
    const auto it = object.constFind(key);
    if (it == object.cend() || it->typeId() != QMetaType::QString)
        throw JsonError(QStringLiteral("member \"%1\" must be a string").arg(key).toStdString());
    return it->toString();
}

QByteArray quote(const QString &text) {
    // QJsonValue writes a string literal exactly as JSON wants it; strip the array around it.
    const QByteArray wrapped = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return wrapped.sliced(1, wrapped.size() - 2);
}

} // namespace json
