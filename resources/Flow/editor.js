'use strict';

// One request, one reply: resolves with the value or rejects with the error text.
function request(body) {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.karvona;
  if (!handler) return Promise.reject(new Error('The recorder is not connected.'));
  return handler.postMessage(body);
}

const $ = (id) => document.getElementById(id);

function showError(error) {
  const text = error ? (error.message || String(error)) : '';
  $('error').textContent = text;
  $('error').hidden = !text;
}

function formatDuration(seconds) {
  if (typeof seconds !== 'number' || !isFinite(seconds) || seconds < 0) return '–';
  const whole = Math.round(seconds);
  const h = Math.floor(whole / 3600), m = Math.floor(whole / 60) % 60, s = whole % 60;
  const pad = (n) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${pad(m)}:${pad(s)}` : `${m}:${pad(s)}`;
}

function formatDate(ms) {
  if (typeof ms !== 'number' || !isFinite(ms) || ms <= 0) return '–';
  return new Date(ms).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

function formatBytes(bytes) {
  if (typeof bytes !== 'number') return '';
  const units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
  let value = bytes, unit = 0;
  while (value >= 1000 && unit < units.length - 1) { value /= 1000; unit++; }
  return unit === 0 ? `${value} bytes` : `${value.toFixed(1)} ${units[unit]}`;
}

let sessionState = 'idle';

async function refreshStatus() {
  try {
    const status = await request({ type: 'status' });
    sessionState = status.state;
    const state = { idle: 'Ready', starting: 'Starting…', recording: 'Recording', stopping: 'Saving…' }[status.state] || status.state;
    $('status').textContent = state;
    const record = $('record');
    record.textContent = status.state === 'idle' ? 'Record' : 'Stop';
    record.disabled = status.state === 'starting' || status.state === 'stopping' || (status.state === 'idle' && status.exporting);
    const session = status.session;
    $('elapsed').textContent = session && status.state !== 'idle' ? formatDuration(session.duration) : '';
    showError(status.error);
    if (status.state !== 'recording') showMeter(null);
  } catch (error) {
    $('status').textContent = 'Not connected';
    showError(error);
  }
}

function showMeter(meter) {
  const fill = $('meter-fill');
  const db = meter && typeof meter.peakDb === 'number' ? meter.peakDb : -80;
  fill.style.width = `${Math.max(0, Math.min(100, (db + 80) / 80 * 100))}%`;
  fill.classList.toggle('warn', Boolean(meter && meter.peakWarn));
  $('meter').setAttribute('aria-valuenow', String(Math.round(db)));
}

$('record').addEventListener('click', async () => {
  try {
    await request({ type: sessionState === 'recording' ? 'stop' : 'start' });
  } catch (error) {
    showError(error);
  }
  refreshStatus();
});

async function refreshStorage() {
  try {
    const storage = await request({ type: 'library-storage' });
    $('storage').textContent = `${storage.count} recording${storage.count === 1 ? '' : 's'}, ${formatBytes(storage.bytes)}`;
  } catch (error) {
    $('storage').textContent = '';
  }
}

function recordingRow(recording) {
  const row = document.createElement('tr');
  const cells = [
    typeof recording.title === 'string' && recording.title ? recording.title : 'Untitled',
    formatDate(recording.created),
    formatDuration(recording.duration),
  ];
  cells.forEach((text, index) => {
    const cell = document.createElement('td');
    cell.textContent = text;
    if (index > 0) cell.className = 'number';
    row.appendChild(cell);
  });
  const actions = document.createElement('td');
  const remove = document.createElement('button');
  remove.type = 'button';
  remove.textContent = 'Move to Trash';
  remove.setAttribute('aria-label', `Move ${cells[0]} to Trash`);
  remove.addEventListener('click', async () => {
    remove.disabled = true;
    try {
      await request({ type: 'delete', id: recording.id });
      showError('');
      await refreshLibrary();
    } catch (error) {
      showError(error);
      remove.disabled = false;
    }
  });
  actions.appendChild(remove);
  row.appendChild(actions);
  return row;
}

async function refreshLibrary() {
  try {
    const recordings = await request({ type: 'list' });
    const body = $('recordings').querySelector('tbody');
    body.replaceChildren(...recordings.map(recordingRow));
    $('recordings').hidden = recordings.length === 0;
    $('empty').hidden = recordings.length !== 0;
  } catch (error) {
    showError(error);
    $('recordings').hidden = true;
    $('empty').hidden = true;
  }
  refreshStorage();
}

$('add-sample').addEventListener('click', async () => {
  const button = $('add-sample');
  button.disabled = true;
  try {
    await request({ type: 'sample' });
    showError('');
    await refreshLibrary();
  } catch (error) {
    showError(error);
  } finally {
    button.disabled = false;
  }
});

window.addEventListener('karvonachange', refreshStatus);
window.addEventListener('karvonameter', (event) => showMeter(event.detail));
window.addEventListener('karvonalibrarychange', refreshLibrary);
refreshStatus();
refreshLibrary();
