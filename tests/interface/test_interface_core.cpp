// The interface's helpers without Qt: date text, widening, padding, the program's path, the GIF
// block walk and the ELF reader of the About box.
#include "GifFixtures.h"
#include "InterfaceTestSupport.h"
#include "common/DesktopHelpers.h"
#include "common/FileHelpers.h"
#include "common/Ini.h"
#include "common/tls/Certificates.h"
#include "interface/core/ConnectionsFile.h"
#include "interface/core/ProductsFile.h"
#include "common/TextHelpers.h"
#include "interface/core/ElfInfo.h"
#include "interface/core/GifWalk.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <climits>
#include <cstdio>
#include <ctime>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace tess;
using namespace tess::test;

namespace
{

const uint8_t* U8(const QByteArray& bytes)
{
    return reinterpret_cast<const uint8_t*>(bytes.constData());
}

size_t Size(const QByteArray& bytes)
{
    return static_cast<size_t>(bytes.size());
}

QString Q(const std::u16string& text)
{
    return QString::fromStdU16String(text);
}

} // namespace

class InterfaceCoreTest : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase()
    {
        qputenv("TZ", "UTC");
        ::tzset();
    }

    // Every writer of the operator's program (run as root in CI), in the installed layout: the
    // program folder (only its owner writes it) links into a data folder the service's group
    // writes. A link a member planted in the data folder is never written through: its target
    // keeps its bytes. Without it, the program folder's link is followed once and stays.
    void writersNeverFollowALinkPlantedInTheDataFolder()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const std::string program = root.path().toStdString() + "/program";
        const std::string data = root.path().toStdString() + "/data";
        const std::string victim = root.path().toStdString() + "/victim";
        QCOMPARE(::mkdir(program.c_str(), 0755), 0);
        QCOMPARE(::mkdir(data.c_str(), 0770), 0);
        QCOMPARE(::chmod(data.c_str(), 02770), 0);
        QCOMPARE(::mkdir(victim.c_str(), 0700), 0);

        using Writer = std::function<bool(const std::string& path, std::string& error)>;
        const std::vector<std::pair<std::string, Writer>> writers = {
            {"Configurations.ini",
             [](const std::string& path, std::string& error) {
                 CIni ini;
                 ini.SetFileName(FromUtf8(path));
                 const IniEntry entries[] = {{u"General", u"PrintOnPCRedirectFile", u"$(id>/tmp/x)"},
                                             {u"Service", u"Name", u"Tessaline"}};
                 const bool ok = ini.WriteStrings(entries);
                 error = ToUtf8(ini.GetLastError());
                 return ok;
             }},
            {"Connections.ini",
             [](const std::string& path, std::string& error) {
                 std::u16string text;
                 const bool ok = SaveConnectionsFile(FromUtf8(path), LoadConnectionsFile(FromUtf8(path)), text);
                 error = ToUtf8(text);
                 return ok;
             }},
            {"Products.ini",
             [](const std::string& path, std::string& error) {
                 std::u16string text;
                 const bool ok = SaveProductsFile(FromUtf8(path), LoadProductsFile(FromUtf8(path)), text);
                 error = ToUtf8(text);
                 return ok;
             }},
            {"server.pem",
             [program](const std::string& path, std::string& error) {
                 std::u16string text;
                 const bool ok = WriteCertificateOutput(path, "-----BEGIN CERTIFICATE-----\n", program, text);
                 error = ToUtf8(text);
                 return ok;
             }},
        };
        for (const auto& [name, write] : writers)
        {
            const std::string target = victim + "/" + name;
            const std::string rootsOwn = "[Root]\r\nOwn=1\r\n";
            QVERIFY(test::WriteBytes(QString::fromStdString(target), QByteArray::fromStdString(rootsOwn)));
            QCOMPARE(::chmod(target.c_str(), 0600), 0);
            QCOMPARE(::symlink((data + "/" + name).c_str(), (program + "/" + name).c_str()), 0);
            QCOMPARE(::symlink(target.c_str(), (data + "/" + name).c_str()), 0);
            for (const std::string& path : {program + "/" + name, data + "/" + name})
            {
                std::string error;
                QVERIFY2(!write(path, error), (name + " through " + path).c_str());
                QVERIFY2(!error.empty(), name.c_str());
                QCOMPARE(test::ReadBytes(QString::fromStdString(target)).toStdString(), rootsOwn);
                struct stat st
                {
                };
                QCOMPARE(::stat(target.c_str(), &st), 0);
                QCOMPARE(st.st_mode & 07777, 0600u);
            }

            QCOMPARE(::unlink((data + "/" + name).c_str()), 0);
            std::string error;
            QVERIFY2(write(program + "/" + name, error), (name + ": " + error).c_str());
            struct stat st
            {
            };
            QCOMPARE(::lstat((data + "/" + name).c_str(), &st), 0);
            QVERIFY2(S_ISREG(st.st_mode), name.c_str());
            QCOMPARE(::lstat((program + "/" + name).c_str(), &st), 0);
            QVERIFY2(S_ISLNK(st.st_mode), name.c_str());
            QCOMPARE(test::ReadBytes(QString::fromStdString(target)).toStdString(), rootsOwn);
        }
    }

    void timeToDateText_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("epoch") << qint64(0) << "19700101";
        QTest::newRow("one day before") << qint64(-86400) << "19691231";
        QTest::newRow("leap day 2024") << qint64(1709164800) << "20240229";
        // localtime cannot give a year that large: the failed conversion's text.
        QTest::newRow("beyond any year") << qint64(LLONG_MAX) << "00000000";
    }
    void timeToDateText()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(Q(TimeToDateText(seconds)), text);
    }

    void widenBytesKeepsEveryByteAndRefusesANegativeCount()
    {
        const uint8_t bytes[] = {0x41, 0x00, 0xE9};
        std::u16string out;
        QVERIFY(WidenBytes(bytes, 3, out));
        QCOMPARE(out, std::u16string(u"A\0\u00E9", 3));
        out = u"kept";
        QVERIFY(!WidenBytes(bytes, -1, out));
        QCOMPARE(out, std::u16string(u"kept"));
        QVERIFY(WidenBytes(nullptr, 0, out));
        QVERIFY(out.empty());
    }

    void padRight()
    {
        QCOMPARE(Q(PadRight(u"ABC", 5)), QStringLiteral("ABC  "));
        QCOMPARE(Q(PadRight(u"ABC", 2)), QStringLiteral("ABC"));
        QCOMPARE(Q(PadRight(u"ABC", -4)), QStringLiteral("ABC"));
    }

    // A path far beyond 260 characters comes back whole.
    void programPathIsNeverCut()
    {
        QTemporaryDir dir;
        QString deep = dir.path();
        while (deep.size() < 400)
        {
            deep += QStringLiteral("/a_rather_long_folder_name_for_the_test");
        }
        QVERIFY(QDir().mkpath(deep));
        const QString copy = deep + QStringLiteral("/copy_of_test");
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), copy));
        QByteArray output;
        QCOMPARE(Run(copy, {QStringLiteral("--print-program-path")}, &output), 0);
        QCOMPARE(QString::fromUtf8(output.trimmed()), copy);
    }

    // The frame stream of a frame whose control extension and image have a comment between them
    // holds the screen, those three blocks and a trailer, byte for byte.
    void frameStreamKeepsTheBlocksBetweenControlAndImage()
    {
        const QByteArray screen = GifScreenBytes(4, 4);
        const QByteArray first = GifControl(25, 2) + GifComment("note") + GifImage(1, 2);
        const QByteArray data = screen + GifLoop() + first + GifControl(0, 3) + GifImage(0, 0) + "\x3B";
        GifScreen parsed;
        QVERIFY(ReadGifScreen(U8(data), Size(data), parsed));
        QCOMPARE(parsed.colorTableSize, 6);
        QCOMPARE(CountGifBlocks(U8(data), Size(data), parsed), size_t(2));
        const auto frames = CutGifFrames(U8(data), Size(data), parsed);
        QCOMPARE(frames.size(), size_t(2));
        const QByteArray expected = screen + first + "\x3B";
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(frames[0].bytes.data()),
                            static_cast<qsizetype>(frames[0].bytes.size())),
                 expected);
        QCOMPARE(frames[0].delay, 25u);
        QCOMPARE(frames[0].disposal, 2u);
        QCOMPARE(frames[0].left, 1);
        QCOMPARE(frames[0].top, 2);
        QCOMPARE(frames[1].delay, 0u);
        QCOMPARE(frames[1].disposal, 3u);
    }

    void walkRefusesWhatDoesNotFit_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("screenOk");
        QTest::addColumn<int>("blocks");
        const QByteArray screen = GifScreenBytes(4, 4);
        QTest::newRow("GIF alone") << QByteArray("GIF") << false << 0;
        QTest::newRow("header cut short") << screen.left(12) << false << 0;
        QByteArray shortTable = screen;
        shortTable[10] = '\x87'; // a 768-byte table that is not there
        QTest::newRow("colour table cut short") << shortTable << false << 0;
        QByteArray wide = GifScreenBytes(4097, 4) + GifImage(0, 0) + "\x3B";
        QTest::newRow("screen too wide") << wide << false << 0;
        QTest::newRow("empty screen") << GifScreenBytes(0, 4) + GifImage(0, 0) << false << 0;
        QTest::newRow("largest screen") << GifScreenBytes(4096, 4096) + GifImage(0, 0) << true << 1;
        QByteArray past = screen + GifImage(0, 0);
        past[past.size() - 4] = '\x40'; // the first sub-block claims 64 bytes
        QTest::newRow("first block past the end") << past << true << 0;
        QTest::newRow("control extension cut") << screen + GifControl(1, 0).left(6) << true << 0;
        QTest::newRow("image descriptor cut") << screen + GifImage(0, 0).left(9) << true << 0;
        QTest::newRow("unknown block stops the walk")
            << screen + GifImage(0, 0) + "\x99" + GifImage(0, 0) + "\x3B" << true << 1;
        QTest::newRow("unknown extension") << screen + QByteArray::fromHex("2102") + GifImage(0, 0) << true << 0;
        QTest::newRow("control without image") << screen + GifControl(1, 0) + "\x3B" << true << 0;
        QTest::newRow("comment only") << screen + GifComment("x") + "\x3B" << true << 0;
    }
    void walkRefusesWhatDoesNotFit()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, screenOk);
        QFETCH(int, blocks);
        GifScreen screen;
        QCOMPARE(ReadGifScreen(U8(data), Size(data), screen), screenOk);
        if (screenOk)
        {
            QCOMPARE(CountGifBlocks(U8(data), Size(data), screen), size_t(blocks));
            QCOMPARE(CutGifFrames(U8(data), Size(data), screen).size(), size_t(blocks));
        }
    }

    void framesWithoutControlExtensionHaveNoDelayAndAtMostAThousandAreCut()
    {
        QByteArray data = GifScreenBytes(4, 4);
        for (int i = 0; i < 1005; ++i)
        {
            data += GifImage(i % 4, 0);
        }
        data += "\x3B";
        GifScreen screen;
        QVERIFY(ReadGifScreen(U8(data), Size(data), screen));
        QCOMPARE(CountGifBlocks(U8(data), Size(data), screen), size_t(1005));
        const auto frames = CutGifFrames(U8(data), Size(data), screen);
        QCOMPARE(frames.size(), kGifMaxFrames);
        QCOMPARE(frames[0].delay, kGifNoDelay);
        QCOMPARE(frames[3].left, 3);
    }

    // The version note the build puts into every program, and the machine field.
    void builtEngineCarriesVersionAndMachine()
    {
        const std::u16string engine = (ProgramDir() + QStringLiteral("/TessalineEngine")).toStdU16String();
        const auto version = ReadElfVersionNote(engine);
        QVERIFY(version.has_value());
        QCOMPARE(QString::fromStdString(*version), QStringLiteral(TESS_VERSION));
        QCOMPARE(Q(GetExecutableBitness(engine)), QStringLiteral("64 bits"));
        QCOMPARE(Q(GetFileVersionText(engine)), QStringLiteral(TESS_VERSION " 64 bits"));
    }

    void machineTable_data()
    {
        QTest::addColumn<int>("machine");
        QTest::addColumn<QString>("text");
        QTest::newRow("EM_386") << 3 << "32 bits";
        QTest::newRow("EM_X86_64") << 62 << "64 bits";
        QTest::newRow("EM_IA_64") << 50 << "64 bits";
        QTest::newRow("EM_AARCH64") << 0xB7 << "unknown bits (0xB7)";
        QTest::newRow("one digit") << 5 << "unknown bits (0x05)";
        QTest::newRow("four digits") << 0xAA64 << "unknown bits (0xAA64)";
    }
    // The real engine with its machine field patched: the width follows the field alone.
    void machineTable()
    {
        QFETCH(int, machine);
        QFETCH(QString, text);
        QTemporaryDir dir;
        QByteArray bytes = ReadBytes(ProgramDir() + QStringLiteral("/TessalineEngine"));
        QVERIFY(bytes.size() > 64);
        bytes[18] = static_cast<char>(machine & 0xFF);
        bytes[19] = static_cast<char>(machine >> 8);
        const QString path = dir.filePath(QStringLiteral("patched"));
        QVERIFY(WriteBytes(path, bytes));
        QCOMPARE(Q(GetExecutableBitness(path.toStdU16String())), text);
        QCOMPARE(Q(GetFileVersionText(path.toStdU16String())), QStringLiteral(TESS_VERSION " ") + text);
    }

    // Small hand-made files: a 64-bit note found through the program headers, a 32-bit
    // big-endian one through the section headers.
    void notesInBothLayouts()
    {
        const QString corpus = QStringLiteral(TESS_SOURCE_DIR "/fuzz/corpus/fuzz_elfinfo/");
        QCOMPARE(Q(GetFileVersionText((corpus + QStringLiteral("note64.elf")).toStdU16String())),
                 QStringLiteral("1.0.0 64 bits"));
        QCOMPARE(Q(GetFileVersionText((corpus + QStringLiteral("note32be.elf")).toStdU16String())),
                 QStringLiteral("2.0.0 32 bits"));
    }

    void filesThatAreNotProgramsGiveBlanks()
    {
        QTemporaryDir dir;
        const QString missing = dir.filePath(QStringLiteral("missing"));
        QCOMPARE(Q(GetFileVersionText(missing.toStdU16String())), QStringLiteral(" "));
        QCOMPARE(Q(GetExecutableBitness(missing.toStdU16String())), QString());
        const QString text = dir.filePath(QStringLiteral("text"));
        QVERIFY(WriteBytes(text, "just some text that is long enough to have a header"));
        QCOMPARE(Q(GetFileVersionText(text.toStdU16String())), QStringLiteral(" "));
        // An ELF header alone: the width is known, the version is not.
        const QByteArray engine = ReadBytes(ProgramDir() + QStringLiteral("/TessalineEngine"));
        const QString header = dir.filePath(QStringLiteral("header"));
        QVERIFY(WriteBytes(header, engine.left(20)));
        QCOMPARE(Q(GetFileVersionText(header.toStdU16String())), QStringLiteral(" 64 bits"));
    }
};

int main(int argc, char** argv)
{
    if (argc == 2 && std::string(argv[1]) == "--print-program-path")
    {
        std::printf("%s\n", tess::ToUtf8(tess::GetProgramPath()).c_str());
        return 0;
    }
    QCoreApplication application(argc, argv);
    InterfaceCoreTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_interface_core.moc"
