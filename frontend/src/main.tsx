import { render } from 'preact';
import './style.css';
import { App } from './app';
import { hostBridge } from './host/bridge';
import { windowFromSearch } from './route';

const label = windowFromSearch(window.location.search);
document.documentElement.dataset.window = label;
const root = document.getElementById('app');
if (root) render(<App label={label} bridge={hostBridge()} />, root);
