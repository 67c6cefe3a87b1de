#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>
#include <stdexcept>

/// Headers of an answer, in the order received; names as sent by the server.
using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

/// A failure of an HTTP request to the service.
class HttpClientError : public std::runtime_error {
public:
    enum class Kind {
        StatusFailure,   ///< the service answered with a status outside 200..299
        ConnectTimeout,  ///< no connection within the connect time-out
        ReceiveTimeout,  ///< the answer was not complete within the receive time-out
        TransportFailure ///< anything else below HTTP (refused, reset, TLS, name lookup)
    };

    HttpClientError(Kind kind, QString description, std::optional<int> status = std::nullopt,
                    HttpHeaders headers = {});

    Kind kind() const { return m_kind; }
    /// The answer's status, when the service answered.
    std::optional<int> status() const { return m_status; }
    /// The answer's headers, when the service answered.
    const HttpHeaders &headers() const { return m_headers; }
    QString description() const { return m_description; }

private:
    Kind m_kind;
    QString m_description;
    std::optional<int> m_status;
    HttpHeaders m_headers;
};
