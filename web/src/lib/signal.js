// A value that components can watch: set .value and every subscriber re-renders.
import { useEffect, useState } from 'preact/hooks';

export function signal(initial) {
  const subs = new Set();
  let value = initial;
  return {
    get value() { return value; },
    set value(v) { value = v; for (const f of [...subs]) f(v); },
    subscribe(f) { subs.add(f); return () => subs.delete(f); },
  };
}

export function useSignal(s) {
  const [, force] = useState(0);
  useEffect(() => s.subscribe(() => force((n) => n + 1)), [s]);
  return s.value;
}
