// Reads a server-sent event stream from a fetch response and calls onFrame with each frame's
// parsed JSON (or the text "[DONE]") and the event's name ("message" when it has none).
// Resolves when the stream ends.
export async function readFrames(response, onFrame) {
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let buf = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buf += decoder.decode(value, { stream: true });
    let cut;
    while ((cut = buf.indexOf('\n\n')) >= 0) {
      const block = buf.slice(0, cut);
      buf = buf.slice(cut + 2);
      const lines = block.split('\n');
      const data = lines.filter((l) => l.startsWith('data:')).map((l) => l.slice(5).replace(/^ /, '')).join('\n');
      const name = (lines.find((l) => l.startsWith('event:')) || 'event: message').slice(6).trim();
      if (!data) continue;
      if (data === '[DONE]') { onFrame('[DONE]', name); continue; }
      let frame;
      try { frame = JSON.parse(data); } catch { continue; }
      onFrame(frame, name);
    }
  }
}
