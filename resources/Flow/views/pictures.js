// A track's picture: shown in its panel, set by dropping or choosing a PNG
// or JPEG, removed on request.

import { $ } from '../dom.js';
import * as F from '../format.js';
import { app, request, selectedTrack } from './app.js';
import { adoptDocument } from './list.js';
import { fail, say } from './messages.js';

let artTicket = 0;
async function renderTrackArt(track) {
  const image = $('track-art-image');
  const name = app.doc && app.doc.trackArt && typeof app.doc.trackArt[F.trackKey(track.anchor)] === 'string'
    ? app.doc.trackArt[F.trackKey(track.anchor)] : '';
  $('track-art-remove').hidden = !name;
  if (!name) {
    image.hidden = true;
    image.removeAttribute('src');
    return;
  }
  if (image.dataset.name === name && !image.hidden) return;
  const ticket = ++artTicket;
  try {
    const picture = await request({ type: 'artwork', id: app.openId, name });
    if (ticket !== artTicket) return;
    image.src = `data:${picture.mime};base64,${picture.base64}`;
    image.dataset.name = name;
    image.alt = `Picture of “${track.name}”`;
    image.hidden = false;
  } catch {
    image.hidden = true;
  }
}

async function setTrackPicture(file) {
  const track = selectedTrack();
  const id = app.openId;
  if (!track || !id) return;
  if (file && !/^image\/(png|jpeg)$/.test(file.type)) {
    say('Choose a PNG or JPEG picture of at most 10 MB.', 'error');
    return;
  }
  try {
    const base64 = file ? await readBase64(file) : '';
    adoptDocument(await request({ type: 'set-track-art', id, anchor: track.anchor, base64 }));
    say(file ? `“${track.name}” has a new picture.` : `Removed the picture of “${track.name}”.`);
  } catch (error) {
    fail(error);
  }
}

function readBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ''));
    reader.onerror = () => reject(new Error('The picture could not be read.'));
    reader.readAsDataURL(file);
  });
}

function buildPictures() {
  const box = $('track-art');
  box.addEventListener('dragover', (event) => {
    event.preventDefault();
    box.classList.add('dropping');
  });
  box.addEventListener('dragleave', () => box.classList.remove('dropping'));
  box.addEventListener('drop', (event) => {
    event.preventDefault();
    box.classList.remove('dropping');
    const file = event.dataTransfer && event.dataTransfer.files[0];
    if (file) setTrackPicture(file);
  });
  $('track-art-file').addEventListener('change', () => {
    const file = $('track-art-file').files[0];
    $('track-art-file').value = '';
    if (file) setTrackPicture(file);
  });
  $('track-art-remove').addEventListener('click', () => setTrackPicture(null));
}

export { buildPictures, renderTrackArt };
