// Where the bookkeeping of "This tab only" is kept: one record in the
// extension's own IndexedDB database, which asks for no permission and
// outlives the background, the extension's reload and the browser's restart.
const DATABASE = 'karvona';
const STORE = 'state';
const KEY = 'tabOnly';

export function openSessionStore(indexedDB = globalThis.indexedDB) {
  let database = null;
  const open = () => {
    database = database || new Promise((resolve, reject) => {
      const request = indexedDB.open(DATABASE, 1);
      request.onupgradeneeded = () => request.result.createObjectStore(STORE);
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
    return database;
  };
  const transact = async (mode, act) => {
    const db = await open();
    return new Promise((resolve, reject) => {
      const transaction = db.transaction(STORE, mode);
      const request = act(transaction.objectStore(STORE));
      transaction.oncomplete = () => resolve(request.result);
      transaction.onerror = () => reject(transaction.error);
      transaction.onabort = () => reject(transaction.error);
    });
  };
  return {
    load: async () => (await transact('readonly', (store) => store.get(KEY))) || null,
    save: (value) => transact('readwrite', (store) => (value ? store.put(value, KEY) : store.delete(KEY))),
  };
}
