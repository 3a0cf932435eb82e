// The terminal's side of the file sub-protocol against the in-process engine: packages made by Python's lzma (FORMAT_ALONE) and zipfile, sent as
// "04" frames with "05", and packages received from the engine.
#pragma once

#include "common/Scrambler.h"
#include "common/TextHelpers.h"
#include "engine/host/DadosCarregados.h"
#include "engine/host/EngineConnections.h"
#include "engine/host/TessalineWorker.h"
#include "engine/session/LoginCrypto.h"
#include "engine/session/RequestDispatch.h"
#include "engine/session/Sincroniza.h"
#include "tests/engine/host/ConnectionTestSupport.h"
#include "tests/engine/session/InProcessEngineSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace tess::test
{

// One package for PackWithPython: `kind` "lzma" (the stand-alone format with an unknown size
// and an end marker, as Python writes it) or "zip" (one deflated entry).
struct PackJob
{
    std::string Kind;
    std::string Source; // file to pack
    std::string Target; // package to write
    int Preset = 1;
};

// Packs every job in one Python run (the interpreter's start costs more than small packages).
inline bool PackWithPython(const std::vector<PackJob>& jobs, const std::string& scratchFolder)
{
    std::string list;
    for (const PackJob& job : jobs)
        list += job.Kind + "\t" + std::to_string(job.Preset) + "\t" + job.Source + "\t" + job.Target + "\n";
    const std::string listPath = scratchFolder + "/pack-jobs.txt";
    const std::string scriptPath = scratchFolder + "/pack.py";
    WriteFile(listPath, list);
    WriteFile(scriptPath,
              "import lzma, sys, zipfile\n"
              "for line in open(sys.argv[1]):\n"
              "    kind, preset, source, target = line.rstrip('\\n').split('\\t')\n"
              "    if kind == 'lzma':\n"
              "        data = open(source, 'rb').read()\n"
              "        open(target, 'wb').write(lzma.compress(data, format=lzma.FORMAT_ALONE, preset=int(preset)))\n"
              "    else:\n"
              "        with zipfile.ZipFile(target, 'w', zipfile.ZIP_DEFLATED) as z:\n"
              "            z.write(source, 'DATA/' + source.split('/')[-1])\n");
    // The system's interpreter when there is one: shims in front of it can take seconds to start.
    const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    return RunCommand(python + " '" + scriptPath + "' '" + listPath + "'") == 0;
}

inline bool PackWithPython(const std::string& kind, const std::string& source, const std::string& target,
                           const std::string& scratchFolder, int preset = 1)
{
    return PackWithPython({PackJob{kind, source, target, preset}}, scratchFolder);
}

// Packs each (kind, bytes) in one Python run, through files in `scratchFolder`; the packages in
// the same order (the sources stay there as source<n>.bin).
inline std::vector<std::string> PackAll(const std::vector<std::pair<std::string, std::string>>& inputs,
                                        const std::string& scratchFolder)
{
    std::vector<PackJob> jobs;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::string source = scratchFolder + "/source" + std::to_string(i) + ".bin";
        WriteFile(source, inputs[i].second);
        jobs.push_back({inputs[i].first, source, source + ".pkg"});
    }
    EXPECT_TRUE(PackWithPython(jobs, scratchFolder));
    std::vector<std::string> packages;
    for (const PackJob& job : jobs)
        packages.push_back(ReadFile(job.Target));
    return packages;
}

// Bytes that compress a little (so both packers do real work) and repeat nowhere.
inline std::string SampleBytes(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(random() % 7 == 0 ? random() : 'a' + (i % 13));
    return bytes;
}

// "04" frames of `piece` bytes and "05" with their count (or `count` when not negative).
inline bool SendPackage(int fd, const std::string& package, size_t piece = 1000, int count = -1)
{
    std::string out;
    int frames = 0;
    for (size_t at = 0; at < package.size(); at += piece) {
        out += Frame("04", package.substr(at, piece));
        ++frames;
        if (out.size() >= (1u << 20)) {
            if (!WriteAll(fd, out))
                return false;
            out.clear();
        }
    }
    out += Frame("05", std::to_string(count >= 0 ? count : frames));
    return WriteAll(fd, out);
}

// The next frame that is not a keep-alive.
inline bool ReadAnswer(int fd, ClientFrame& frame, int timeoutMs = kHangCeilingMs)
{
    do {
        if (!ReadClientFrame(fd, frame, timeoutMs))
            return false;
    } while (frame.Code == "96");
    return true;
}

struct ReceivedPackage
{
    std::string Header; // payload of "03"
    std::string Bytes;
    int Frames = 0;
    std::vector<size_t> Pieces; // the length of each "04"
    std::string Count;  // payload of "05"
    std::string Other;  // code and payload of a frame that was not expected
};

// Reads "03", the "04" frames and "05" of one package sent by the engine.
inline bool ReadPackage(int fd, ReceivedPackage& package, int timeoutMs = kHangCeilingMs)
{
    package = ReceivedPackage{};
    ClientFrame frame;
    if (!ReadAnswer(fd, frame, timeoutMs))
        return false;
    if (frame.Code != "03") {
        package.Other = frame.Code + frame.Payload;
        return false;
    }
    package.Header = frame.Payload;
    for (;;) {
        if (!ReadAnswer(fd, frame, timeoutMs))
            return false;
        if (frame.Code == "04") {
            package.Bytes += frame.Payload;
            package.Pieces.push_back(frame.Payload.size());
            ++package.Frames;
        } else if (frame.Code == "05") {
            package.Count = frame.Payload;
            return true;
        } else {
            package.Other = frame.Code + frame.Payload;
            return false;
        }
    }
}

// Regular files below `folder` (relative names), sorted; for "nothing left behind" checks.
inline std::vector<std::string> FilesBelow(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
    {
        // The engine may remove a file while this walks past it: such a file is simply not listed.
        std::error_code gone;
        if (!it->is_directory(gone) && !gone)
            names.push_back(it->path().lexically_relative(folder).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace tess::test
