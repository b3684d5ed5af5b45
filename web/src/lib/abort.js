// Cancellation of long requests (chat turns). A stop the user asked for is not a failure: it
// ends quietly. Anything else that ends a request early is a failure with a message.
export class Stopper {
  constructor() {
    this.controller = new AbortController();
    this.byUser = false;
  }
  get signal() { return this.controller.signal; }
  stop() {
    this.byUser = true;
    this.controller.abort();
  }
  // A page that goes away (reload, navigation) stops without being the user's stop.
  drop() { this.controller.abort(); }
}

export function isAbort(err) {
  return err && (err.name === 'AbortError' || err.code === 20);
}
