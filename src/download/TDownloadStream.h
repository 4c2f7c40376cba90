#pragma once

#include <QFile>
#include <QIODevice>
#include <memory>

namespace vela {

// A write-through wrapper around the file a download goes to. It owns the file and, after every
// write that reached the file, emits writeStream() with the file's position, which for a fresh file
// is the number of bytes received so far.
class TDownloadStream : public QIODevice {
    Q_OBJECT
public:
    // Takes the file, which must already be open; rewinds it to position 0.
    explicit TDownloadStream(std::unique_ptr<QFile> inner, QObject *parent = nullptr);
    ~TDownloadStream() override;

    QFile &inner() const { return *m_inner; }

    // Opening and closing the wrapper opens and closes the inner file's view, not the file.
    bool open(OpenMode mode) override;
    void close() override;
    bool isSequential() const override { return false; }
    qint64 size() const override;
    bool seek(qint64 pos) override;

Q_SIGNALS:
    void writeStream(qint64 position);

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    std::unique_ptr<QFile> m_inner;
};

} // namespace vela
