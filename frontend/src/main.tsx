import { render } from 'preact';
import './style.css';
import { App } from './app';
import { hostBridge } from './host/bridge';
import { windowFromSearch } from './route';
import { language, languageTag } from './ui/language';

const label = windowFromSearch(window.location.search);
document.documentElement.dataset.window = label;
document.documentElement.lang = languageTag[language];
const root = document.getElementById('app');
if (root) render(<App label={label} bridge={hostBridge()} />, root);
