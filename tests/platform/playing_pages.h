#pragma once

// Pages of the end-to-end tests that play in a real browser, and what the
// tests read back of the files exported from them.

#include <filesystem>
#include <string>
#include <vector>

#include "program_run_support.h"

namespace karvona::platform::testing {

// wavOf(seconds, tones): a Blob of 48 kHz stereo 16-bit WAV of that length,
// silent but for the tones, each [start, length, hz] at 0.3 of full scale
// with 10 ms ramps.
inline constexpr const char* kWavScript = R"JS(
function wavOf(seconds, tones) {
  const rate = 48000, frames = Math.round(rate * seconds);
  const wav = new DataView(new ArrayBuffer(44 + frames * 4));
  const text = (at, s) => { for (let i = 0; i < s.length; i++) wav.setUint8(at + i, s.charCodeAt(i)); };
  text(0, 'RIFF'); wav.setUint32(4, 36 + frames * 4, true); text(8, 'WAVEfmt ');
  wav.setUint32(16, 16, true); wav.setUint16(20, 1, true); wav.setUint16(22, 2, true);
  wav.setUint32(24, rate, true); wav.setUint32(28, rate * 4, true); wav.setUint16(32, 4, true);
  wav.setUint16(34, 16, true); text(36, 'data'); wav.setUint32(40, frames * 4, true);
  for (const [start, length, hz] of tones) {
    const n = Math.round(rate * length);
    for (let i = 0; i < n; i++) {
      const ramp = Math.min(1, i / 480, (n - i) / 480);
      const v = Math.round(Math.sin(2 * Math.PI * hz * i / rate) * 0.3 * ramp * 32767);
      const at = 44 + (Math.round(start * rate) + i) * 4;
      wav.setInt16(at, v, true); wav.setInt16(at + 2, v, true);
    }
  }
  return new Blob([wav.buffer], {type: 'audio/wav'});
}
)JS";

// Three 3-second tones with 2 seconds of silence before, between and after
// them in one audio element (17 s), the media session's metadata (title,
// artist, the album "Three Tones", a drawn cover of its own colour) set as
// each tone begins; the title says "playing", then "ended". With `loop` it plays them again and
// again, naming each tone anew.
inline std::string tonesPage(bool loop = false) {
    std::string page = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>tones</title></head><body>
<audio id="player"></audio>
<script>
WAV
const tones = [[2, 440], [7, 550], [12, 660]];
const titles = ["First tone", "Second tone", "Third tone"];
const artists = ["Karvona Test", "Another Artist", "Karvona Test"];
const wav = wavOf(17, tones.map(([start, hz]) => [start, 3, hz]));
// A cover of each tone's own colour drawn on a canvas, large enough for
// Chromium to use it (it shows its own logo for a small one).
const artwork = (i) => {
  const canvas = document.createElement('canvas');
  canvas.width = 512; canvas.height = 512;
  const ctx = canvas.getContext('2d'); ctx.fillStyle = ['#c03', '#06c', '#393'][i]; ctx.fillRect(0, 0, 512, 512);
  ctx.fillStyle = '#fc0'; ctx.fillRect(128, 128, 256, 256);
  return [{src: canvas.toDataURL('image/png'), sizes: '512x512', type: 'image/png'}];
};
const name = (i) => new MediaMetadata({title: titles[i], artist: artists[i], album: 'Three Tones', artwork: artwork(i)});
const player = document.getElementById('player');
player.src = URL.createObjectURL(wav);
player.loop = LOOP;
let named = 0;
navigator.mediaSession.metadata = name(0);
setInterval(() => {
  const t = player.currentTime;
  const index = t >= tones[2][0] ? 2 : t >= tones[1][0] ? 1 : 0;
  if (index !== named) navigator.mediaSession.metadata = name(named = index);
}, 10);
player.addEventListener('ended', () => { document.title = 'ended'; });
player.play().then(() => { document.title = 'playing'; }, (e) => { document.title = 'failed ' + e; });
</script>
</body></html>
)HTML";
    page.replace(page.find("WAV"), 3, kWavScript);
    page.replace(page.find("LOOP"), 4, loop ? "true" : "false");
    return page;
}

// A 440 Hz tone that plays for four seconds, after which the page pauses it
// (title "playing", then "paused"). Thirty seconds long, enough for the
// browser to publish its player (Chromium leaves media shorter than five
// seconds out).
inline std::string pausingPage() {
    return std::string(R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>pausing</title></head><body>
<audio id="player"></audio>
<script>
)HTML") + kWavScript +
           R"HTML(
const player = document.getElementById('player');
player.src = URL.createObjectURL(wavOf(30, [[0, 30, 440]]));
navigator.mediaSession.metadata = new MediaMetadata({title: 'Paused tone', artist: 'Karvona Test'});
player.play().then(() => {
  document.title = 'playing';
  setTimeout(() => { player.pause(); document.title = 'paused'; }, 4000);
}, (e) => { document.title = 'failed ' + e; });
</script>
</body></html>
)HTML";
}

// The ID3 tags of MP3 files as mutagen reads them, one object a file:
// {"title", "artist", "album", "track", "pictures": [{"mime", "bytes", "sha1"}]}; not
// an array when mutagen failed.
inline Json mp3Tags(const std::vector<std::filesystem::path>& files, const std::filesystem::path& logFolder) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", R"(
import hashlib, json, sys
from mutagen.id3 import ID3
out = []
for path in sys.argv[1:]:
    tag = ID3(path)
    text = lambda key: str(tag[key].text[0]) if key in tag else None
    pictures = tag.getall("APIC")
    out.append({"title": text("TIT2"), "artist": text("TPE1"), "album": text("TALB"), "track": text("TRCK"),
                "pictures": [{"mime": p.mime, "bytes": len(p.data), "sha1": hashlib.sha1(p.data).hexdigest()}
                             for p in pictures]})
print(json.dumps(out))
)"};
    for (const auto& file : files) argv.push_back(file.string());
    ProgramRun mutagen(argv, {}, logFolder);
    if (!mutagen.waitForExit(30)) return Json();
    return Json::parse(mutagen.output(), nullptr, false);
}

}  // namespace karvona::platform::testing
