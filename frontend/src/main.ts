import './style.css';
import { buildWindow } from './app';
import { hostBridge } from './bridge';
import { windowFromSearch } from './route';

const label = windowFromSearch(window.location.search);
document.documentElement.dataset.window = label;
document.getElementById('app')?.replaceChildren(buildWindow(label, hostBridge()));
