#pragma once

#include <QObject>
#include <QtGlobal>

#include <concepts>
#include <utility>

namespace vela {

// How far a piece of work has come: done out of total units (bytes for a transfer or a copy);
// total is -1 while it is not known.
struct Progress {
    qint64 done = 0;
    qint64 total = -1;
};

// The shape every asynchronous piece of the tool shares: a transfer, a folder copy, an unpacking, an
// installer run, the database creation, a company step, the checks before a visit.
//
// - start() begins the work and returns at once; nothing the work reports comes from inside it.
// - cancel() asks the work to end soon (what it may keep, it keeps); after the end it does nothing.
//   Before start() it ends the job as cancelled without touching anything, and start() then does
//   nothing; neither call emits anything from inside itself. A second start() does nothing either.
// - The job announces its end once, as its last signal: finished(const Result &), declared by each job
//   with the Result type it names, a cancelled end included (the result says so). ended() follows it
//   for owners that need only the fact.
// - A job that tells how far it has come does so through one signal, progress(...).
//
// A job lives on the thread that made it and is started, cancelled and ended there; its signals reach
// another thread queued, so a window never waits on one.
class Job : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Job() override;

    virtual void start() = 0;
    virtual void cancel() = 0;

    // finished() has come.
    bool hasEnded() const { return m_ended; }

Q_SIGNALS:
    void ended();

protected:
    // The one way to end: true the first time, when the caller emits its finished(result) and then
    // ended(); false afterwards, when it emits nothing.
    bool beginEnd() {
        if (m_ended)
            return false;
        m_ended = true;
        return true;
    }

private:
    bool m_ended = false;
};

// What a job class declares so that an owner can follow any job alike.
template <class J>
concept JobKind = std::derived_from<J, Job> && requires(J &job, const typename J::Result &result) {
    typename J::Result;
    job.finished(result);
};

// How an owner follows a job of any kind: onEnd(result) on context's thread at the job's end, after
// which the job goes (deleteLater; a job that deletes itself is not harmed by it).
template <JobKind J, class OnEnd>
QMetaObject::Connection whenFinished(J *job, QObject *context, OnEnd onEnd) {
    return QObject::connect(job, &J::finished, context,
                            [job, onEnd = std::move(onEnd)](const typename J::Result &result) {
                                job->deleteLater();
                                onEnd(result);
                            });
}

} // namespace vela
