// CPictureEx on files made by ImageMagick and on hand-made GIF bytes: frame delays, disposal,
// the clear between loops, still pictures and loads that must fail.
#include "GifFixtures.h"
#include "InterfaceTestSupport.h"
#include "interface/PictureEx.h"

#include <QApplication>
#include <QTemporaryDir>

using namespace tess::test;
using tess::ui::CPictureEx;

class PictureTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QString Make(const QString& name, const QStringList& arguments)
    {
        const QString path = m_dir.filePath(name);
        QByteArray output;
        const int code = Run(QStringLiteral("convert"), arguments + QStringList{path}, &output);
        if (code != 0)
        {
            qWarning("convert failed: %s", output.constData());
            return {};
        }
        return path;
    }

    static QRgb Pixel(const CPictureEx& picture, int x, int y)
    {
        return picture.MemoryImage().pixel(x, y) & 0xFFFFFF;
    }

  private slots:
    void frameDelays_data()
    {
        QTest::addColumn<QString>("delay");
        QTest::addColumn<int>("milliseconds");
        QTest::newRow("delay 0 shows 100 ms") << "0" << 100;
        QTest::newRow("delay 25 shows 250 ms") << "25" << 250;
    }
    void frameDelays()
    {
        QFETCH(QString, delay);
        QFETCH(int, milliseconds);
        const QString file = Make(QStringLiteral("delay%1.gif").arg(delay),
                                  {QStringLiteral("-delay"), delay, QStringLiteral("-size"), QStringLiteral("6x6"),
                                   QStringLiteral("xc:red"), QStringLiteral("xc:blue")});
        QVERIFY(!file.isEmpty());
        CPictureEx picture;
        QVERIFY(picture.LoadFile(file));
        QCOMPARE(picture.Frames().size(), size_t(2));
        QCOMPARE(picture.Frames()[0].delayMs, milliseconds);
        QCOMPARE(picture.Frames()[1].delayMs, milliseconds);
        QVERIFY(!picture.StartDisplay()); // animated
        QVERIFY(picture.IsAnimating());
        QCOMPARE(Pixel(picture, 3, 3), QRgb(0xFF0000));
        // The GUI-thread timer moves it on.
        QTRY_COMPARE_WITH_TIMEOUT(picture.CurrentFrame(), 1, 30000);
        QCOMPARE(Pixel(picture, 3, 3), QRgb(0x0000FF));
        picture.StopAnimation();
        QVERIFY(!picture.IsAnimating());
    }

    // Frame 1 (blue, 8 x 8 at 6,6) carries the disposal; frame 2 (lime, 4 x 4 at 0,0) follows.
    void disposal_data()
    {
        QTest::addColumn<QString>("dispose");
        QTest::addColumn<bool>("toBackground");
        QTest::newRow("disposal 2: background") << "Background" << true;
        QTest::newRow("disposal 3: previous") << "Previous" << false;
    }
    void disposal()
    {
        QFETCH(QString, dispose);
        QFETCH(bool, toBackground);
        const QString file = Make(
            QStringLiteral("dispose%1.gif").arg(dispose),
            QStringList{"-dispose", "None", "-size", "20x20", "xc:red", "-dispose", dispose, "(", "-size", "8x8",
                        "xc:blue", "-repage", "20x20+6+6", ")", "-dispose", "None", "(", "-size", "4x4", "xc:lime",
                        "-repage", "20x20+0+0", ")"});
        QVERIFY(!file.isEmpty());
        CPictureEx picture;
        QVERIFY(picture.LoadFile(file));
        QCOMPARE(picture.Frames().size(), size_t(3));
        QCOMPARE(picture.Frames()[1].disposal, toBackground ? 2u : 3u);
        QCOMPARE(picture.Frames()[1].rect, QRect(6, 6, 8, 8));
        picture.StartDisplay();
        picture.StopAnimation(); // driven by hand from here
        QCOMPARE(Pixel(picture, 10, 10), QRgb(0xFF0000));
        picture.Advance();
        QCOMPARE(Pixel(picture, 10, 10), QRgb(0x0000FF));
        picture.Advance();
        const QRgb expected = toBackground ? (picture.BackgroundColor().rgb() & 0xFFFFFF) : QRgb(0xFF0000);
        QCOMPARE(Pixel(picture, 10, 10), expected);
        QCOMPARE(Pixel(picture, 6, 6), expected);
        QCOMPARE(Pixel(picture, 15, 15), QRgb(0xFF0000)); // outside the frame
        QCOMPARE(Pixel(picture, 1, 1), QRgb(0x00FF00));
    }

    // After the last frame the whole picture is cleared before frame 0 comes again.
    void loopClearsThePicture()
    {
        const QString file = Make(QStringLiteral("loop.gif"),
                                  QStringList{"-dispose", "None", "(", "-size", "10x10", "xc:red", "-repage",
                                              "20x20+0+0", ")", "(", "-size", "8x8", "xc:blue", "-repage",
                                              "20x20+12+12", ")"});
        QVERIFY(!file.isEmpty());
        CPictureEx picture;
        QVERIFY(picture.LoadFile(file));
        QCOMPARE(picture.PictureSize(), QSize(20, 20));
        picture.StartDisplay();
        picture.StopAnimation();
        picture.Advance();
        QCOMPARE(Pixel(picture, 15, 15), QRgb(0x0000FF));
        QCOMPARE(Pixel(picture, 5, 5), QRgb(0xFF0000));
        picture.Advance();
        QCOMPARE(picture.CurrentFrame(), 0);
        QCOMPARE(Pixel(picture, 15, 15), picture.BackgroundColor().rgb() & 0xFFFFFF);
        QCOMPARE(Pixel(picture, 5, 5), QRgb(0xFF0000));
        // A restart after a stop continues at the frame shown, once disposed of.
        picture.StartDisplay();
        QCOMPARE(picture.CurrentFrame(), 0);
        picture.StopAnimation();
    }

    void stillPictures_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("PNG") << "still.png";
        QTest::newRow("JPEG") << "still.jpg";
        QTest::newRow("BMP") << "still.bmp";
        QTest::newRow("GIF with one frame") << "still.gif";
    }
    void stillPictures()
    {
        QFETCH(QString, name);
        const QString file = Make(name, {QStringLiteral("-size"), QStringLiteral("7x5"), QStringLiteral("xc:red")});
        QVERIFY(!file.isEmpty());
        CPictureEx picture;
        QVERIFY(picture.LoadFile(file));
        QVERIFY(picture.StartDisplay());
        QVERIFY(!picture.IsAnimating());
        QCOMPARE(picture.PictureSize(), QSize(7, 5));
        QCOMPARE(picture.size(), QSize(7, 5));
        const QColor centre = QColor::fromRgb(picture.MemoryImage().pixel(3, 2));
        QVERIFY2(centre.red() > 240 && centre.green() < 16 && centre.blue() < 16, qPrintable(centre.name()));
    }

    void loadsThatFail_data()
    {
        QTest::addColumn<QByteArray>("data");
        const QByteArray screen = GifScreenBytes(4, 4);
        QTest::newRow("GIF alone") << QByteArray("GIF");
        QByteArray past = screen + GifImage(0, 0);
        past[past.size() - 4] = '\x40';
        QTest::newRow("first block past the end") << past;
        QTest::newRow("no displayable block") << screen + GifComment("only") + "\x3B";
        QTest::newRow("not a picture") << QByteArray("plain text, not a picture");
        QTest::newRow("empty") << QByteArray();
    }
    void loadsThatFail()
    {
        QFETCH(QByteArray, data);
        CPictureEx picture;
        QVERIFY(!picture.LoadMemory(data));
        QVERIFY(!picture.IsLoaded());
        QVERIFY(!picture.StartDisplay());
    }

    // Two displayable blocks of which only one decodes (a plain-text block never does): the one
    // frame is shown still.
    void loneDecodableFrameShowsStill()
    {
        const QByteArray plainText = QByteArray::fromHex("21010C") + QByteArray(12, '\0') + QByteArray::fromHex("0141") +
                                     QByteArray(1, '\0');
        const QByteArray data =
            GifScreenBytes(4, 4) + GifControl(5, 0) + GifImage(2, 1) + GifControl(5, 0) + plainText + "\x3B";
        CPictureEx picture;
        QVERIFY(picture.LoadMemory(data));
        QCOMPARE(picture.Frames().size(), size_t(1));
        QVERIFY(picture.StartDisplay());
        QVERIFY(!picture.IsAnimating());
        QCOMPARE(Pixel(picture, 2, 1), QRgb(0x000000));
    }

    // Large frames: the frames kept together stay within 16 M pixels.
    void framePixelsAreBounded()
    {
        QByteArray data = GifScreenBytes(2048, 2048);
        for (int i = 0; i < 6; ++i)
        {
            data += GifControl(1, 0) + GifImage(0, 0, 2048, 2048);
        }
        data += "\x3B";
        CPictureEx picture;
        QVERIFY(picture.LoadMemory(data));
        QCOMPARE(picture.Frames().size(), size_t(4));
        QCOMPARE(picture.PictureSize(), QSize(2048, 2048));
    }

    // The program's own animations load and animate.
    void programAnimations()
    {
        for (const char* name : {"TLANM1.TLF", "TLANM2.TLF"})
        {
            CPictureEx picture;
            QVERIFY2(picture.LoadFile(ProgramDir() + QLatin1Char('/') + QLatin1String(name)), name);
            QVERIFY(picture.Frames().size() >= 2);
            QVERIFY(!picture.StartDisplay());
            QVERIFY(picture.IsAnimating());
        }
    }
};

QTEST_MAIN(PictureTest)
#include "test_interface_picture.moc"
