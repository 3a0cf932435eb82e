// The real program's windows on an X screen, as xdotool sees them from outside.
#pragma once

#include "InterfaceTestSupport.h"

#include <QList>
#include <QRect>
#include <QString>
#include <QElapsedTimer>
#include <QStringList>
#include <QTest>

#include <optional>

namespace tess::test
{

// Waits with events for the condition; false when the ceiling was reached first.
template <typename Condition> bool WaitWithEvents(Condition condition, int ceilingMs = kHangCeilingMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition())
    {
        if (clock.elapsed() > ceilingMs)
            return false;
        QTest::qWait(100);
    }
    return true;
}

inline QString Xdotool(const QStringList& arguments)
{
    QByteArray output;
    Run(QStringLiteral("xdotool"), arguments, &output);
    return QString::fromUtf8(output).trimmed();
}

struct XWindow
{
    QString id;
    QString name;
    QRect geometry;
};

// The viewable windows of a process, with their names and places on the screen.
inline QList<XWindow> VisibleWindows(qint64 pid)
{
    QList<XWindow> windows;
    const QString ids = Xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                 QString::number(pid)});
    for (const QString& id : ids.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
    {
        QRect rect;
        for (const QString& line : Xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), id})
                                       .split(QLatin1Char('\n')))
        {
            const QString value = line.section(QLatin1Char('='), 1);
            if (line.startsWith(QStringLiteral("X=")))
                rect.moveLeft(value.toInt());
            else if (line.startsWith(QStringLiteral("Y=")))
                rect.moveTop(value.toInt());
            else if (line.startsWith(QStringLiteral("WIDTH=")))
                rect.setWidth(value.toInt());
            else if (line.startsWith(QStringLiteral("HEIGHT=")))
                rect.setHeight(value.toInt());
        }
        windows.append({id, Xdotool({QStringLiteral("getwindowname"), id}), rect});
    }
    return windows;
}

// A window's place on the screen as xwininfo has it: xdotool counts a reparenting window
// manager's frame offset twice in the position of a framed window.
inline QRect AbsolutePlace(const QString& id)
{
    QByteArray output;
    Run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id}, &output);
    QRect rect;
    for (const QString& line : QString::fromUtf8(output).split(QLatin1Char('\n')))
    {
        const QString value = line.section(QLatin1Char(':'), 1).trimmed();
        if (line.contains(QStringLiteral("Absolute upper-left X:")))
            rect.moveLeft(value.toInt());
        else if (line.contains(QStringLiteral("Absolute upper-left Y:")))
            rect.moveTop(value.toInt());
        else if (line.trimmed().startsWith(QStringLiteral("Width:")))
            rect.setWidth(value.toInt());
        else if (line.trimmed().startsWith(QStringLiteral("Height:")))
            rect.setHeight(value.toInt());
    }
    return rect;
}

// The window manager's work area in the screen's own pixels (_NET_WORKAREA of the first
// desktop): what a window must lie in, whatever scale the program draws at.
inline QRect WorkArea()
{
    QByteArray output;
    Run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_WORKAREA")}, &output);
    const QStringList values = QString::fromUtf8(output).section(QLatin1Char('='), 1).split(QLatin1Char(','));
    if (values.size() < 4)
        return {};
    return QRect(values[0].trimmed().toInt(), values[1].trimmed().toInt(), values[2].trimmed().toInt(),
                 values[3].trimmed().toInt());
}

// The tray icon: the small window the tray embedded.
inline std::optional<XWindow> TrayIconOf(qint64 pid)
{
    for (const XWindow& window : VisibleWindows(pid))
        if (window.geometry.width() > 0 && window.geometry.width() <= 64)
            return window;
    return std::nullopt;
}

} // namespace tess::test
