// A track's picture: shown in its panel, set by dropping or choosing a PNG
// or JPEG, removed on request.

import { $ } from '../dom.js';
import { _, format } from '../i18n.js';
import { artName, selectedTrack } from '../actions.js';

function readBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ''));
    reader.onerror = () => reject(new Error('The picture could not be read.'));
    reader.readAsDataURL(file);
  });
}

// The picture the request layer fetched for the selected track; the one
// shown stays while the next one is on its way.
function renderArt(s) {
  const image = $('track-art-image');
  const track = selectedTrack(s);
  const name = artName(s);
  $('track-art-remove').hidden = !name;
  if (!track || !name) {
    image.hidden = true;
    image.removeAttribute('src');
    return;
  }
  if (!s.artwork || s.artwork.name !== name) return;
  if (!s.artwork.src) {
    image.hidden = true;
    return;
  }
  if (image.getAttribute('src') !== s.artwork.src) image.src = s.artwork.src;
  image.alt = format(_('Picture of “{name}”'), { name: track.name });
  image.hidden = false;
}

function buildPictures(store) {
  async function setPicture(file) {
    const track = selectedTrack(store.state);
    if (!track || !store.state.openId) return;
    if (file && !/^image\/(png|jpeg)$/.test(file.type)) {
      store.dispatch('notify', { text: _('Choose a PNG or JPEG picture of at most 10 MB.'), kind: 'error' });
      return;
    }
    let base64 = '';
    try {
      if (file) base64 = await readBase64(file);
    } catch (error) {
      store.dispatch('notify', { text: error.message, kind: 'error' });
      return;
    }
    store.dispatch('setTrackPicture', { anchor: track.anchor, name: track.name, base64 });
  }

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
    if (file) setPicture(file);
  });
  $('track-art-file').addEventListener('change', () => {
    const file = $('track-art-file').files[0];
    $('track-art-file').value = '';
    if (file) setPicture(file);
  });
  $('track-art-remove').addEventListener('click', () => setPicture(null));
  store.watch((s) => [s.doc, s.tracks, s.selected, s.artwork], (s) => {
    if (s.doc) renderArt(s);
  });
}

export { buildPictures };
