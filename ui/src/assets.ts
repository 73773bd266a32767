import logoUrl from '../.art/newicon.png';
import githubUrl from '../.art/github.png';
import googleDriveUrl from '../.art/google-drive.jpg';

export { logoUrl, githubUrl, googleDriveUrl };
