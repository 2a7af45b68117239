#pragma once

#include "codecs/PngOptimizer.h"
#include "codecs/ZopfliLibrary.h"
#include "codecs/ZopfliTasks.h"

#include <QByteArray>

#include <array>
#include <functional>

class MemoryReservoir;

// One recompression of a PNG by zopflipng with the library's automatic filter choice, its filter
// trials, their measurements and the final pass's blocks run side by side (ZopfliPng::optimize).
// Lives on the calling thread for one call.
class ZopfliTrials
{
public:
    ZopfliTrials(const ZopfliLibrary &library, MemoryReservoir *reservoir, const QByteArray &png,
                 const CZopfliPNGOptions &defaults, int iterations, const std::function<bool()> &cancelled);
    ZopfliTrials(const ZopfliTrials &) = delete;
    ZopfliTrials &operator=(const ZopfliTrials &) = delete;

    // The library's one-call bytes; empty when cancelled or refused. Throws std::bad_alloc.
    QByteArray run();

private:
    static constexpr int kCount = 8;

    bool cancelled() const { return m_cancelled && m_cancelled(); }
    ZopfliTasks::Workers workers(qint64 each, qint64 most, int held = 1) const;
    CZopfliPNGOptions single(int strategy, bool zopfli) const;
    QByteArray oneCall() const;
    // Trial i: its strategy with quick compression, as the library makes it.
    void runTrial(int i);
    // Trial i's size as the library measures it.
    void measure(int i);
    // The first smallest by `sizeOf`, as the library keeps it; -1 when a trial has no size.
    int firstSmallest(const std::function<qint64(int)> &sizeOf) const;
    // The final pass on the chosen trial: its rows deflated in concurrent blocks, at most
    // `mostWorkers` at once, or else the library's own pass.
    QByteArray finalPass(int strategy, const QByteArray &trial, qint64 mostWorkers) const;
    // Each trial measured as it ends, only the smallest so far kept; a palette image's final
    // pass may start on the input's own rows meanwhile.
    QByteArray measuredAsTheyEnd();

    const ZopfliLibrary &m_library;
    MemoryReservoir *const m_reservoir;
    const QByteArray &m_png;
    const CZopfliPNGOptions m_defaults;
    const int m_iterations;
    const std::function<bool()> &m_cancelled;
    const PngOptimizer::StepMemory m_memory;
    const qint64 m_imageData;
    const qint64 m_blocks;
    const int m_cores;
    std::array<int, kCount> m_strategies;
    // Written by the tasks, each its own index.
    std::array<QByteArray, kCount> m_trials;
    std::array<qint64, kCount> m_sizes;
    std::atomic_bool m_refused{false};
};
