#pragma once

#include <QColor>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

/// A determinate ring without a track: the arc starts at 12 o'clock and runs clockwise over
/// `value` of the circle. The stroke is centred on the circle of diameter `side`; the item's
/// implicit size covers the whole stroke and a pixel more on each side for its antialiased edge.
///
/// The arc moves in steps of one pixel at its outer edge, so that its end is never more than
/// half a pixel from the exact one, and the ring is painted again only when the step changes:
/// in a slot of three minutes a heartbeat moves the value by a quarter of a pixel. Between
/// steps the painted ring is drawn from its cache when something under it redraws. A ring at
/// zero is hidden.
///
/// A painted item rather than a Qt Quick shape: a shape asks for a second frame after every
/// change of its path (it updates itself from its polish), and with the software renderer each
/// frame strokes the ring again.
class ProgressRing : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double value READ value WRITE setValue NOTIFY valueChanged)
    Q_PROPERTY(double side READ side WRITE setSide NOTIFY geometryChanged)
    Q_PROPERTY(double stroke READ stroke WRITE setStroke NOTIFY geometryChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    /// The value as drawn: `value` rounded to the ring's steps, within 0..1.
    Q_PROPERTY(double shownValue READ shownValue NOTIFY shownValueChanged)

public:
    explicit ProgressRing(QQuickItem *parent = nullptr);

    double value() const { return m_value; }
    void setValue(double value);
    double side() const { return m_side; }
    void setSide(double side);
    double stroke() const { return m_stroke; }
    void setStroke(double stroke);
    QColor color() const { return m_color; }
    void setColor(const QColor &color);
    double shownValue() const;

    /// Steps over the whole circle: one per pixel of the stroke's outer edge.
    int steps() const;

    void paint(QPainter *painter) override;

Q_SIGNALS:
    void valueChanged();
    void geometryChanged();
    void colorChanged();
    void shownValueChanged();

private:
    // Sets the side or the stroke; the implicit size and the steps follow.
    void setDimension(double &dimension, double value);
    // Sets the shown step from the value and the steps; repaints when it changed.
    void showStep();

    double m_value = 0;
    double m_side = 100;
    double m_stroke = 4;
    QColor m_color = Qt::black;
    int m_shownStep = 0;
};
