// Line icons for the page rail (drawn here so no font or image is needed).
const paths = {
  chat: 'M4 5h16v10H9l-5 4z',
  research: 'M3 6h7l2 2h9v11H3z',
  plans: 'M6 3h12v18H6z M9 8h6 M9 12h6 M9 16h4',
  sim: 'M4 19V9 M10 19V5 M16 19v-7 M21 19H3',
  feeds: 'M6 16V11a6 6 0 0 1 12 0v5l2 2H4z M10 20h4',
  settings: 'M12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6z M12 2v3 M12 19v3 M2 12h3 M19 12h3 M5 5l2 2 M17 17l2 2 M5 19l2-2 M17 7l2-2',
  portfolio: 'M3 7h18v12H3z M8 7V4h8v3',
  watchlist: 'M12 3l2.7 5.6 6.1.9-4.4 4.3 1 6.1L12 17l-5.4 2.9 1-6.1L3.2 9.5l6.1-.9z',
};

export function Icon({ name }) {
  return (
    <svg width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.7"
      stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      <path d={paths[name] || ''} />
    </svg>
  );
}
