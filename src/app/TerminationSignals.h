#pragma once

#include <QObject>

class QSocketNotifier;

// SIGTERM and SIGINT as a request to quit: while an object of this class lives, the signal is
// handed to the main thread's event loop as received() instead of ending the process, so that the
// program can end as its own quit does. A second signal while the first is being handled ends
// the process at once, as the signal would have. One object at a time; main thread only.
class TerminationSignals : public QObject
{
    Q_OBJECT

public:
    explicit TerminationSignals(QObject *parent = nullptr);
    // Puts the default handling back.
    ~TerminationSignals() override;

    // Whether a signal arrived, also one that the event loop has not seen yet.
    static bool wasReceived();

signals:
    void received(int signalNumber);

private:
    void readSignal();

    QSocketNotifier *m_notifier = nullptr;
};
