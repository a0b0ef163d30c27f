// The pure functions on the path of every line of the tool's output: the line reader and the
// progress value, over a realistic mebibyte of output, in bytes per second.
#include "flash_run.h"

#include <benchmark/benchmark.h>

namespace {

// What esptool writes while flashing: a few header lines, then mostly progress lines, some
// ended by a carriage return alone, and a line of its own now and then.
QByteArray tool_output(qsizetype size) {
  QByteArray output = "esptool.py v4.5.1\nSerial port /dev/ttyUSB0\nConnecting....\n"
                      "Chip is ESP8266EX\nFeatures: WiFi\nUploading stub...\n";
  for (int i = 0; output.size() < size; ++i) {
    if (i % 10 == 0)
      output += "Writing at 0x" + QByteArray::number(i * 1024, 16).rightJustified(8, '0') +
                "... (" + QByteArray::number(i % 101) + " %)\r\n";
    else
      output += "Compressed " + QByteArray::number(i * 37) + " bytes to " +
                QByteArray::number(i * 23) + "...\n";
  }
  return output;
}

const QByteArray output = tool_output(1 << 20);

// Reads as big as a pipe delivers them.
void line_reader(benchmark::State& state) {
  const qsizetype read_size = state.range(0);
  for (auto _ : state) {
    LineReader reader;
    qsizetype lines = 0;
    for (qsizetype at = 0; at < output.size(); at += read_size)
      lines += reader
                   .feed(QByteArrayView(output.constData() + at,
                                        std::min(read_size, output.size() - at)))
                   .size();
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * output.size());
}
BENCHMARK(line_reader)->Arg(4096)->Arg(65536);

void progress_parser(benchmark::State& state) {
  LineReader reader;
  QList<QString> lines;
  for (const QByteArray& line : reader.feed(output))
    lines.append(QString::fromLocal8Bit(line));
  for (auto _ : state) {
    double sum = 0;
    for (const QString& line : lines)
      sum += progress_percentage(line).value_or(0);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * output.size());
}
BENCHMARK(progress_parser);

} // namespace

BENCHMARK_MAIN();
