#include "common/json.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

/// Builds QVariant values from nlohmann's event parser. The event parser keeps its own nesting
/// on the heap, and so does this builder: deep texts cannot exhaust the stack, and the depth
/// limit refuses them early.
class VariantBuilder {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    bool null() { return add(QVariant::fromValue(nullptr)); }
    bool boolean(bool value) { return add(value); }
    bool number_integer(number_integer_t value) { return add(QVariant::fromValue<qint64>(value)); }
    bool number_unsigned(number_unsigned_t value) {
        if (value <= static_cast<number_unsigned_t>(std::numeric_limits<qint64>::max()))
            return add(QVariant::fromValue<qint64>(static_cast<qint64>(value)));
        // Too large for 64 bits: still a valid JSON number, kept as a real number.
        return add(static_cast<double>(value));
    }
    bool number_float(number_float_t value, const string_t &) {
        if (!std::isfinite(value))
            return fail("number out of range");
        return add(value);
    }
    bool string(string_t &value) { return add(QString::fromStdString(value)); }
    bool binary(binary_t &) { return fail("binary value"); }

    bool start_object(std::size_t) { return open(true); }
    bool key(string_t &name) {
        m_open.back().key = QString::fromStdString(name);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t position, const std::string &,
                     const nlohmann::detail::exception &) {
        m_error = QStringLiteral("invalid JSON at offset %1").arg(position);
        return false;
    }

    QVariant take() { return std::move(m_root); }
    const QString &error() const { return m_error; }

private:
    struct Container {
        bool isObject = false;
        QVariantMap object;
        QVariantList array;
        QString key;
    };

    bool fail(const char *what) {
        m_error = QLatin1String(what);
        return false;
    }

    bool open(bool isObject) {
        if (m_open.size() >= json::MaxDepth)
            return fail("nested too deeply");
        m_open.push_back(Container{isObject, {}, {}, {}});
        return true;
    }

    bool close() {
        Container done = std::move(m_open.back());
        m_open.pop_back();
        return done.isObject ? add(std::move(done.object)) : add(std::move(done.array));
    }

    bool add(QVariant value) {
        if (m_open.empty()) {
            m_root = std::move(value);
            return true;
        }
        Container &parent = m_open.back();
        if (parent.isObject)
            parent.object.insert(parent.key, std::move(value));
        else
            parent.array.append(std::move(value));
        return true;
    }

    std::vector<Container> m_open;
    QVariant m_root;
    QString m_error;
};

} // namespace

namespace json {

QVariant parse(QByteArrayView text) {
    // The library takes a NUL byte for the end of the text and would accept "[]\0junk"; JSON
    // allows no raw NUL anywhere (inside strings it is written \u0000).
    if (text.contains('\0'))
        throw JsonError("invalid JSON: NUL byte");
    VariantBuilder builder;
    // Strict: one value, surrounded only by white space. The library refuses invalid UTF-8 and
    // lone surrogates in strings, control characters, and everything JSON does not allow.
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                              nlohmann::json::input_format_t::json, true);
    if (!ok)
        throw JsonError(builder.error().isEmpty() ? std::string("invalid JSON")
                                                  : builder.error().toStdString());
    return builder.take();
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
