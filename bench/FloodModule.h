#pragma once

// A module that floods its log, for the benchmarks of flooding modules: each run prints 3,000 log
// lines of 6 KB on standard output and 3,000 lines on standard error, then its result. Its writes wait
// for the pipe, as a real chatty module's do.
namespace qvbench {

inline constexpr const char* kFloodBundleID = "com.quorvane.bench.flood";

inline constexpr const char* kFloodPackage = R"({
  "name": "Flood",
  "description": "Prints thousands of long lines on each run.",
  "author": "Bench",
  "bundleID": "com.quorvane.bench.flood",
  "version": "1.0.0",
  "refreshInterval": 5
}
)";

inline constexpr const char* kFloodScript = R"('use strict';
const lines = 3000;
const filler = 'x'.repeat(6 * 1024);
let out = 0;
let err = 0;
function pump() {
  while (out < lines) {
    const line = JSON.stringify({type: 'log', options: [`line ${out} ${filler}`]}) + '\n';
    out++;
    if (!process.stdout.write(line)) return process.stdout.once('drain', pump);
  }
  while (err < lines) {
    const line = `warning ${err}: something went a little wrong here\n`;
    err++;
    if (!process.stderr.write(line)) return process.stderr.once('drain', pump);
  }
  process.stdout.write(JSON.stringify({type: 'finished', options: {result: `${lines} lines`, success: true}}) + '\n');
}
pump();
)";

}  // namespace qvbench
