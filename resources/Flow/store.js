// The page's one state, changed only by named actions.
//
// How a view uses it: its build…(store) function draws its part of the
// page with store.watch(select, draw), where select(state) returns the
// values the part shows and draw(state, before) runs at once and again
// whenever one of those values changes (before: the values it last drew).
// The user's doings become store.dispatch('action', payload). A view never
// imports another view nor the request layer (native/): what another part
// of the page should do is an action that part watches, hears with
// store.on(type, listener) or, for a question only it can ask, handles.
//
// The actions are declared in actions.js. A reducer (state, payload)
// returns the members that change; an action without one is news: a
// message to show, a request to make. Each action may have one handler
// (store.handle), which runs after the reducer and the watchers and whose
// result dispatch returns: the request layer handles the actions that ask
// the native side, and dispatches what comes back.

function createStore(reducers, initial) {
  let state = Object.freeze(Object.assign({}, initial));
  const watchers = [];
  const listeners = new Map();
  const handlers = new Map();
  const observers = new Set();

  const known = (type) => Object.prototype.hasOwnProperty.call(reducers, type);
  const check = (type) => {
    if (!known(type)) throw new Error(`The page has no action “${type}”.`);
  };
  const same = (a, b) => a.length === b.length && a.every((v, i) => Object.is(v, b[i]));

  function notify() {
    // A draw may dispatch; each watcher then sees the newest state once.
    for (const watcher of watchers.slice()) {
      if (!watcher.active) continue;
      const values = watcher.select(state);
      if (watcher.last && same(values, watcher.last)) continue;
      const before = watcher.last;
      watcher.last = values;
      watcher.draw(state, before);
    }
  }

  function dispatch(type, payload) {
    check(type);
    const before = state;
    const change = reducers[type] ? reducers[type](state, payload) : null;
    if (change) {
      for (const key of Object.keys(change)) if (!(key in state)) throw new Error(`Action “${type}” set “${key}”, which the state lacks.`);
      if (Object.keys(change).some((key) => !Object.is(change[key], state[key]))) state = Object.freeze(Object.assign({}, state, change));
    }
    for (const observer of observers) observer(type, payload);
    if (state !== before) notify();
    for (const listener of listeners.get(type) || []) listener(payload, before);
    const handler = handlers.get(type);
    return handler ? handler(payload, before) : undefined;
  }

  function watch(select, draw) {
    const watcher = { select, draw, last: null, active: true };
    watchers.push(watcher);
    watcher.last = select(state);
    draw(state, undefined);
    return () => { watcher.active = false; watchers.splice(watchers.indexOf(watcher), 1); };
  }

  function on(type, listener) {
    check(type);
    if (!listeners.has(type)) listeners.set(type, new Set());
    listeners.get(type).add(listener);
    return () => listeners.get(type).delete(listener);
  }

  function handle(type, handler) {
    check(type);
    if (handlers.has(type)) throw new Error(`Action “${type}” has a handler already.`);
    handlers.set(type, handler);
  }

  return {
    get state() { return state; },
    dispatch,
    watch,
    on,
    handle,
    // Every action as it is dispatched, for tests and for finding out why
    // the page drew what it drew.
    observe(observer) {
      observers.add(observer);
      return () => observers.delete(observer);
    },
  };
}

export { createStore };
