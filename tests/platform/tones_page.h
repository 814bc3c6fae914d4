#pragma once

// Pages of the end-to-end tests that play in a real browser.

#include <string>

namespace karvona::platform::testing {

// Three 3-second tones with 2 seconds of silence before, between and after
// them in one audio element (17 s), the media session's metadata (title,
// artist, the album "Three Tones", a drawn cover) set as each tone begins;
// the title says "playing", then "ended". With `loop` it plays them again and
// again, naming each tone anew.
inline std::string tonesPage(bool loop = false) {
    std::string page = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>tones</title></head><body>
<audio id="player"></audio>
<script>
const rate = 48000, seconds = 17;
const tones = [[2, 440], [7, 550], [12, 660]];
const titles = ["First tone", "Second tone", "Third tone"];
const artists = ["Karvona Test", "Another Artist", "Karvona Test"];
const frames = Math.round(rate * seconds);
const wav = new DataView(new ArrayBuffer(44 + frames * 4));
const text = (at, s) => { for (let i = 0; i < s.length; i++) wav.setUint8(at + i, s.charCodeAt(i)); };
text(0, 'RIFF'); wav.setUint32(4, 36 + frames * 4, true); text(8, 'WAVEfmt ');
wav.setUint32(16, 16, true); wav.setUint16(20, 1, true); wav.setUint16(22, 2, true);
wav.setUint32(24, rate, true); wav.setUint32(28, rate * 4, true); wav.setUint16(32, 4, true);
wav.setUint16(34, 16, true); text(36, 'data'); wav.setUint32(40, frames * 4, true);
for (const [start, hz] of tones) {
  for (let i = 0; i < rate * 3; i++) {
    const ramp = Math.min(1, i / 480, (rate * 3 - i) / 480);
    const v = Math.round(Math.sin(2 * Math.PI * hz * i / rate) * 0.3 * ramp * 32767);
    const at = 44 + (Math.round(start * rate) + i) * 4;
    wav.setInt16(at, v, true); wav.setInt16(at + 2, v, true);
  }
}
// A cover drawn on a canvas, large enough for Chromium to use it (it shows
// its own logo for a small one).
const canvas = document.createElement('canvas');
canvas.width = 512; canvas.height = 512;
const ctx = canvas.getContext('2d'); ctx.fillStyle = '#c03'; ctx.fillRect(0, 0, 512, 512);
ctx.fillStyle = '#fc0'; ctx.fillRect(128, 128, 256, 256);
const artwork = [{src: canvas.toDataURL('image/png'), sizes: '512x512', type: 'image/png'}];
const name = (i) => new MediaMetadata({title: titles[i], artist: artists[i], album: 'Three Tones', artwork});
const player = document.getElementById('player');
player.src = URL.createObjectURL(new Blob([wav.buffer], {type: 'audio/wav'}));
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
    page.replace(page.find("LOOP"), 4, loop ? "true" : "false");
    return page;
}

}  // namespace karvona::platform::testing
