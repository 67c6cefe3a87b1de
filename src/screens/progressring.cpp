/*
 * Draws the ring as a single stroked arc whose length is a whole number of steps. The setters for
 * value and size end in showStep(), which derives the step and the visibility, and paint() works
 * from that step and not from the raw value.
 */
#include "progressring.h"

#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <algorithm>
#include <cmath>
#include <numbers>

ProgressRing::ProgressRing(QQuickItem *parent)
    : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    setVisible(false);
    const double extent = m_side + m_stroke + 2;
    setImplicitSize(extent, extent);
}

void ProgressRing::setValue(double value) {
    if (value == m_value)
        return;
    m_value = value;
    Q_EMIT valueChanged();
    showStep();
}

void ProgressRing::setSide(double side) {
    setDimension(m_side, side);
}

void ProgressRing::setStroke(double stroke) {
    setDimension(m_stroke, stroke);
}

void ProgressRing::setDimension(double &dimension, double value) {
    if (value == dimension)
        return;
    dimension = value;
    setImplicitSize(m_side + m_stroke + 2, m_side + m_stroke + 2);
    Q_EMIT geometryChanged();
    showStep();
    // Needed even when the step stays the same, since the circle or the stroke width has changed.
    update();
}

void ProgressRing::setColor(const QColor &color) {
    if (color == m_color)
        return;
    m_color = color;
    Q_EMIT colorChanged();
    update();
}

int ProgressRing::steps() const {
    // The default side 100 and stroke 4 give pi * 104, rounded to 327 steps. The minimum of one
    // keeps shownValue() from dividing by zero.
    return std::max(1, static_cast<int>(std::lround(std::numbers::pi * (m_side + m_stroke))));
}

double ProgressRing::shownValue() const {
    return static_cast<double>(m_shownStep) / steps();
}

void ProgressRing::showStep() {
    // std::clamp would let NaN through, and NaN has no integer to round to.
    const double value = std::isnan(m_value) ? 0.0 : std::clamp(m_value, 0.0, 1.0);
    const auto step = static_cast<int>(std::lround(steps() * value));
    // Set before the early return, since the value can cross zero within one step: 0.001 of 327
    // steps still rounds to 0.
    setVisible(m_value > 0);
    if (step == m_shownStep)
        return;
    m_shownStep = step;
    Q_EMIT shownValueChanged();
    update();
}

void ProgressRing::paint(QPainter *painter) {
    if (m_shownStep <= 0)
        return;
    const QRectF circle(width() / 2 - m_side / 2, height() / 2 - m_side / 2, m_side, m_side);
    QPainterPath arc;
    arc.arcMoveTo(circle, 90);
    // Qt counts angles counterclockwise, so the negative sweep runs clockwise from the top.
    arc.arcTo(circle, 90, -360.0 * shownValue());
    painter->setRenderHint(QPainter::Antialiasing);
    painter->strokePath(arc, QPen(m_color, m_stroke, Qt::SolidLine, Qt::FlatCap));
}
