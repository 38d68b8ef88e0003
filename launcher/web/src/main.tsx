import './begin';
import { createRoot } from 'react-dom/client';
import '../assets/style.css';
import { App } from './App';
import { setupI18n } from './i18n/i18n';

setupI18n();
createRoot(document.getElementById('root')!).render(<App />);
