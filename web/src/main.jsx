import { render } from 'preact';
import { App } from './app.jsx';
import './styles.css';

render(<App />, document.getElementById('app'));
// The browser tests read this mark to report the time to first render.
performance.mark('kovra-first-render');
