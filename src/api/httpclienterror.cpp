/*
 * Constructs the exception that describes a failed HTTP request.
 */
#include "api/httpclienterror.h"

#include <utility>

// The base initialises first, so what() gets its UTF-8 copy before description is moved from.
HttpClientError::HttpClientError(Kind kind, QString description, std::optional<int> status,
                                 HttpHeaders headers)
    : std::runtime_error(description.toStdString())
    , m_kind(kind)
    , m_description(std::move(description))
    , m_status(status)
    , m_headers(std::move(headers)) {}
